// The clipboard bridge, a step of the tick: Android's clip file
// (tarvel-clip.txt, base64 text and HTML) onto the Mac pasteboard when it
// changes, and a new copy on the pasteboard to Android (tarvel-clip-mac.txt
// and "clipfile" on the command channel), its HTML only where the app's
// rich-text setting lets it through, sent again when that setting changes.
#pragma once
#include "display/tick/FileStamp.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class GuestFiles;
class GuestSender;
class Pasteboard;

class ClipboardBridge {
  public:
    // agent, sender: outlive the bridge. app: the package whose rich-text
    // setting applies now (empty: none). Android's clip file as it stands
    // now is from before this run, and is never put on the pasteboard.
    ClipboardBridge(const GuestFiles &agent, GuestSender &sender, std::function<QString()> app);
    ~ClipboardBridge();
    ClipboardBridge(const ClipboardBridge &) = delete;
    ClipboardBridge &operator=(const ClipboardBridge &) = delete;

    // One look each way; the pasteboard is made at the first.
    void step();

  private:
    bool androidToMac(const char *pkg_or_dash);
    void macToAndroid();
    void richChanged(const char *pkg_or_dash);
    bool writeMacClip(bool rich);

    const GuestFiles &agent_;
    GuestSender &sender_;
    std::function<QString()> app_;
    std::unique_ptr<Pasteboard> board_;
    long boardCount_ = -1;
    FileStamp clipStamp_;
    // Android's clip file as it stood when the bridge was made, until it
    // changes (none: there was no file): the one version from before the run.
    std::optional<FileStamp> clipBefore_;
    // The text both sides have.
    QString known_;
    // The Mac's copy last sent, and whether its HTML went with it.
    QString macText_, macHtml_;
    bool macHas_ = false, macRich_ = false;
};

// The UTF-8 text of base64; null for an empty text, bad base64 or bad UTF-8.
QString unb64(const QByteArray &b64);
