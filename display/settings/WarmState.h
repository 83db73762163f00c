// The code warm-up as the display app follows it: the launch script's mode
// file and the warm-up tool's progress file in the guest's temporary
// folder, read into a state with its texts.
#pragma once
#include <QString>

#include <cstdint>

struct WarmState {
    int state = 0;     // 0..6, see warm_title
    int64_t done = 0;  // files finished
    int64_t total = 0; // files found
    int pid = 0;       // the tool's process, when it is the tool and alive
    bool copied = false;
};

// tmp: the guest's temporary folder (empty when not known yet).
WarmState warm_read(const QString &tmp, bool paused);
QString warm_title(const WarmState &w);
QString warm_detail(const WarmState &w);
// done × 100 / total, without overflow for any counts the file holds;
// 0 when total is not above 0.
int64_t warm_percent(const WarmState &w);
// Whether pid is a live tarvel_codewarm: a progress file from an earlier
// boot may name a process that is now something else of the user's.
bool is_codewarm(int pid);
