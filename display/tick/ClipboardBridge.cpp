/*
 * Carries copies between Android's clip file and the Mac pasteboard, at most one way per step.
 * Android's file comes first, and a copy taken from it ends the step; otherwise a changed
 * pasteboard count is handled, and only with an unchanged count is the rich-text setting compared.
 * known_ holds the text both sides have and stops a copy from echoing back. The Mac's last copy is
 * kept for sending again until one from Android replaces it.
 */
#include "display/tick/ClipboardBridge.h"

#include "common/prefs/prefs.h"
#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/tick/Pasteboard.h"

#include <QList>
#include <QStringDecoder>

namespace {

// Counted in QString's UTF-16 units, not bytes. Longer HTML is left out and the text goes alone.
constexpr qsizetype kHtmlMax = 262144;

bool valid_utf8(const QByteArray &b) {
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = d.decode(b); // the decoding happens here, not at the call
    return !d.hasError();
}

} // namespace

QString unb64(const QByteArray &b64) {
    if (b64.isEmpty()) return QString();
    auto r = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return QString();
    // fromUtf8 would turn bad bytes into replacement characters without telling, so they are
    // refused first.
    if (!valid_utf8(*r)) return QString();
    return QString::fromUtf8(*r);
}

ClipboardBridge::ClipboardBridge(const GuestFiles &agent, GuestSender &sender, std::function<QString()> app)
    : agent_(agent), sender_(sender), app_(std::move(app)) {
    struct stat st;
    if (agent_.stat("tarvel-clip.txt", &st)) clipBefore_ = FileStamp::of(st);
}

ClipboardBridge::~ClipboardBridge() = default;

void ClipboardBridge::step() {
    if (!board_) board_.reset(Pasteboard::make());
    QByteArray app = app_().toUtf8();
    const char *pkg_or_dash = app.isEmpty() ? "-" : app.constData();
    if (androidToMac(pkg_or_dash)) return;
    long count = board_->changeCount();
    if (count != boardCount_) {
        bool first = boardCount_ == -1;
        boardCount_ = count;
        if (!first) {
            macToAndroid();
            return;
        }
        // What the pasteboard holds at the first look is both sides' already.
        QString text = board_->text();
        // Taken as known, so the text present at start is not sent to Android.
        if (!text.isNull()) known_ = text;
        return;
    }
    richChanged(pkg_or_dash);
}

// Android's file changed: a copy made during the run goes to the Mac.
bool ClipboardBridge::androidToMac(const char *pkg_or_dash) {
    struct stat st;
    if (!agent_.stat("tarvel-clip.txt", &st) || FileStamp::of(st) == clipStamp_) return false;
    // Recorded before the read and whatever the content turns out to be, so a bad or known version
    // is not read again at each step.
    clipStamp_ = FileStamp::of(st);
    // A file made or written during the run is a copy made during the run,
    // the first one too.
    bool first = clipBefore_ && FileStamp::of(st) == *clipBefore_;
    // clipStamp_ starts at zero, so a file from before the run passes through here once too. From
    // then on, a changed file counts as a copy of this run.
    clipBefore_.reset();
    QByteArray raw;
    agent_.read("tarvel-clip.txt", &raw, 16 << 20);
    // simplified() strips the line end, which leaves the text's base64 and, after a space, the
    // HTML's if there is any.
    QList<QByteArray> tok = raw.simplified().split(' ');
    QString text = unb64(tok.value(0)), html = tok.size() > 1 ? unb64(tok[1]) : QString();
    if (log_verbose())
        dlog("clipboard: Android's file changed (%lu characters%s%s)\n", (unsigned long)text.size(),
             first ? ", from before this run" : "",
             !text.isNull() && text == known_ ? ", what both have" : "");
    if (text.isNull() || first || text == known_) return false;
    if (!html.isNull() && !tarvel_clip_rich(app_())) {
        html = QString();
        if (log_verbose()) dlog("clipboard: HTML left out (rich text off for %s)\n", pkg_or_dash);
    }
    // The Mac's copy is no longer the current one; with macHas_ false, a change of the setting
    // does not send it again.
    macText_.clear();
    macHtml_.clear();
    macHas_ = false;
    board_->put(text, html);
    known_ = text;
    // The put is a change of the pasteboard too; taking over its count keeps the next step from
    // treating it as a new Mac copy.
    boardCount_ = board_->changeCount();
    if (log_verbose())
        dlog("clipboard: Android's (%lu characters%s) to the Mac\n", (unsigned long)text.size(),
             html.isNull() ? "" : ", with HTML");
    return true;
}

// A new copy on the pasteboard goes to Android.
void ClipboardBridge::macToAndroid() {
    QString text = board_->text();
    if (text.isNull()) return;
    if (text == known_) return;
    known_ = text;
    QString html = board_->html();
    if (html.size() > kHtmlMax) {
        if (log_verbose()) dlog("clipboard: HTML of %lu characters left out\n", (unsigned long)html.size());
        html = QString();
    }
    // Null is what the later tests take as "no HTML", so an empty one is made null.
    if (html.isEmpty()) html = QString();
    macText_ = text;
    macHtml_ = html;
    macHas_ = true;
    bool rich = !html.isNull() && tarvel_clip_rich(app_());
    macRich_ = rich;
    if (writeMacClip(rich) && log_verbose())
        dlog("clipboard: the Mac's (%lu characters%s) to Android\n", (unsigned long)text.size(),
             rich            ? ", with HTML"
             : html.isNull() ? ""
                             : ", its HTML left out");
}

// The rich setting changed for a copy already sent: sent again.
void ClipboardBridge::richChanged(const char *pkg_or_dash) {
    if (!macHas_ || macHtml_.isNull() || tarvel_clip_rich(app_()) == macRich_) return;
    // The setting was just found to differ, so the flipped value is the present setting.
    macRich_ = !macRich_;
    if (writeMacClip(macRich_) && log_verbose())
        dlog("clipboard: the Mac's again %s its HTML, for %s\n", macRich_ ? "with" : "without", pkg_or_dash);
}

bool ClipboardBridge::writeMacClip(bool rich) {
    // Base64 contains no space, so one can part the text from the HTML. The text "Hi" alone gives
    // "SGk=" and a line end.
    QByteArray line = macText_.toUtf8().toBase64();
    if (rich) line += " " + macHtml_.toUtf8().toBase64();
    // The file must be in place before the command that announces it; when the write fails, no
    // command goes out.
    if (!agent_.replace("tarvel-clip-mac.txt", line + "\n")) return false;
    sender_.command("clipfile");
    return true;
}
