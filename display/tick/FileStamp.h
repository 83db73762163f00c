// A file's version as the tick's steps tell one from the next: its change
// time to the nanosecond.
#pragma once
#include <QtGlobal>

#include <sys/stat.h>

struct FileStamp {
    qint64 sec = 0, nsec = 0;
    bool operator==(const FileStamp &o) const = default;
    static FileStamp of(const struct stat &st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }
};
