// The host's boot time (kern.boottime on the target host): here the btime
// line of /proc/stat, whole seconds, the same in every process of one boot.
#pragma once

// Seconds since the epoch at boot, or -1 when the host does not say.
long tarvel_boot_time();
