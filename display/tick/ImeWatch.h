// The input-method watch, a step of the tick: what the guest agent writes of
// Android's input method (tarvel-ime.txt: the focused field and its type, the
// cursor, the field's package) read whenever the file changes, and told to
// whoever follows it: changed() with every new state, fieldLeft() when
// Android's text field lost its focus.
#pragma once
#include "display/tick/FileStamp.h"
#include "display/windows/ImeState.h"

#include <QObject>

class GuestFiles;

class ImeWatch : public QObject {
    Q_OBJECT
  public:
    // agent: the agent files it reads, which outlive the watch.
    explicit ImeWatch(const GuestFiles &agent, QObject *parent = nullptr);

    // Reads the file when it changed since the last step, or when it was
    // gone and is back.
    void step();
    const ImeState &state() const { return state_; }

  signals:
    void changed(const ImeState &state);
    void fieldLeft();

  private:
    void take(const QByteArray &text);

    const GuestFiles &agent_;
    ImeState state_;
    FileStamp stamp_;
};
