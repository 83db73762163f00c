// The kinds of file an Android picker asks for (a comma-separated list of
// MIME types) as the file patterns of the open panel: "image/*", "video/*",
// "audio/*" and "text/*" stand for every type of that family, any other full
// type for its own patterns. Plain data, no widgets.
#pragma once
#include <QString>
#include <QStringList>

#include <optional>

// The patterns ("*.png" ...) the panel is restricted to; none when it is
// not restricted (no types, a wildcard such as "*/*", or a type this host
// does not know).
std::optional<QStringList> pick_patterns(const QString &types);
