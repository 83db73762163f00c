// The runner's switches: the defaults, the one reading of the environment,
// and the listing of tarvel_run --settings.
#include "runner/run/settings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Expands the rows of settings.def once for the defaults, once for the environment reader and once
// for the printed table. A row's type word picks its read_ function by token pasting, while the
// field's C++ type picks the shown overload.
constexpr tarvel_settings k_defaults = {
#define S(name, type, def, meaning) def,
#include "runner/run/settings.def"
#undef S
};

// Presence alone turns a flag on: a value of "0" or an empty one still gives true.
bool read_flag(const char *v, bool) { return v != nullptr; }
// Unlike a flag, exactly "0" turns this off; an empty value or "00" gives true.
bool read_on(const char *v, bool def) { return v ? strcmp(v, "0") != 0 : def; }
// Text without leading digits gives 0, not the default; "12ab" gives 12.
long read_num(const char *v, long def) { return v ? strtol(v, nullptr, 10) : def; }
const char *read_text(const char *v, const char *def) { return v ? v : def; }

// TARVEL_ and the row's name in capitals.
const char *env_name(const char *name, char *out, size_t max) {
    // The prefix leaves k at 7, so "trace" becomes TARVEL_TRACE.
    size_t k = (size_t)snprintf(out, max, "TARVEL_");
    for (; *name && k + 1 < max; name++) out[k++] = (char)toupper((unsigned char)*name);
    out[k] = 0;
    return out;
}

void shown(bool v, char *out, size_t max) { snprintf(out, max, "%s", v ? "on" : "off"); }
void shown(long v, char *out, size_t max) { snprintf(out, max, "%ld", v); }
void shown(const char *v, char *out, size_t max) { snprintf(out, max, "%s", v ? v : "unset"); }

}  // namespace

constinit tarvel_settings g_settings = k_defaults;

void tarvel_settings_read() {
    char env[64];
#define S(name, type, def, meaning) \
    g_settings.name = read_##type(getenv(env_name(#name, env, sizeof env)), k_defaults.name);
#include "runner/run/settings.def"
#undef S
}

void tarvel_settings_print(FILE *out) {
    char env[64], def[64], now[256];
#define S(name, type, def_value, meaning)                          \
    shown(k_defaults.name, def, sizeof def);                       \
    shown(g_settings.name, now, sizeof now);                       \
    fprintf(out, "%-28s %-4s %-9s %-9s %s\n", env_name(#name, env, sizeof env), #type, def, now, meaning);
#include "runner/run/settings.def"
#undef S
}
