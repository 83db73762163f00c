// The app's run as a whole: how it ends. Main thread only.
#pragma once

// Ends the app once its run loop is over. Its threads (the X connection's
// reader, the serial queues, the sound server's loop, the search transform's
// loader) run until the process ends: running the static destructors under
// them could crash the app on its way out.
[[noreturn]] void app_end(int status);
