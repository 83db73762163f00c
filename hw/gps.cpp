// Location fixes as NMEA sentences for "gps" clients. The position is the
// --fix one for the whole run, or comes from the location source while at
// least one GPS client is connected.
//
// The location source stands in for the Mac's location manager: the host's
// static position file in the form GeoClue's static source reads
// (TARVEL_GEOLOCATION, else /etc/geolocation: latitude, longitude, altitude
// and accuracy in metres, one a line, '#' comments), read every second while
// updates run.
#include "hw/hw.h"

#include "common/hwproto.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

struct fix {
    double lat, lon, alt;
    double speed, course; // negative: unknown
    double accuracy;      // horizontal, metres
};

std::set<int> g_clients;
unsigned long g_sent; // sentences written since the last GPS client came
bool g_fixed;
bool g_have_fix;
fix g_fix;
bool g_updating;   // the location source runs
bool g_first_seen; // the first fix of this run of updates was logged
std::string g_last_error;

const char *geo_file() {
    const char *f = getenv("TARVEL_GEOLOCATION");
    return f && *f ? f : "/etc/geolocation";
}

// The source's answer: a position, or the reason there is none.
bool geo_read(fix *out, std::string *why) {
    FILE *f = fopen(geo_file(), "re");
    if (!f) {
        *why = std::string(geo_file()) + ": " + strerror(errno);
        return false;
    }
    double v[4];
    int n = 0;
    char line[256];
    while (n < 4 && fgets(line, sizeof line, f)) {
        char *p = line + strspn(line, " \t");
        if (*p == '#' || *p == '\n' || !*p) continue;
        char *end;
        v[n] = strtod(p, &end);
        if (end == p || !std::isfinite(v[n])) break;
        n++;
    }
    fclose(f);
    if (n < 4 || fabs(v[0]) > 90 || fabs(v[1]) > 180 || v[3] < 0) {
        *why = std::string(geo_file()) + ": not a position (latitude, longitude, altitude, accuracy)";
        return false;
    }
    *out = fix{v[0], v[1], v[2], -1, -1, v[3]};
    return true;
}

// The location delegate's three handlers.
void loc_did_update(const fix &f) {
    g_fix = f;
    g_have_fix = true;
    g_last_error.clear();
    if (!g_first_seen) {
        g_first_seen = true;
        hw_log("first fix of this session: accuracy %.0f m\n", f.accuracy);
    }
}

// The source is asked every second, where the Mac's location manager tells
// its delegate of an error as it happens: the same answer is said once.
void loc_did_fail(const std::string &why) {
    if (why == g_last_error) return;
    g_last_error = why;
    hw_log("CoreLocation: %s\n", why.c_str());
}

void loc_poll() {
    if (!g_updating) return;
    fix f;
    std::string why;
    if (geo_read(&f, &why)) loc_did_update(f);
    else loc_did_fail(why);
}

void loc_start() {
    g_updating = true;
    g_first_seen = false;
    g_last_error.clear();
    // No one asks the user here: a readable (or missing) file counts as
    // allowed when in use (4), a file kept from this user as denied (2).
    hw_log("location authorization %d\n", access(geo_file(), R_OK) != 0 && errno == EACCES ? 2 : 4);
    loc_poll();
}

void loc_stop() {
    g_updating = false;
    g_have_fix = false;
}

void gps_count_changed() {
    if (g_fixed) return;
    if (!g_clients.empty() && !g_updating) loc_start();
    else if (g_clients.empty() && g_updating) loc_stop();
}

void nmea_put(int fd, const char *body) {
    char s[HW_NMEA_MAX];
    int n = hw_nmea_sentence(s, sizeof s, body);
    if (n > 0 && hw_put(fd, s, (size_t)n)) g_sent++;
}

// Degrees as NMEA's degrees and minutes with the hemisphere letter.
std::string nmea_angle(double deg, int width, char pos, char neg) {
    double a = fabs(deg);
    int whole = (int)a;
    double min = (a - whole) * 60;
    if (min >= 59.99995) {
        min = 0;
        whole++;
    }
    char out[32];
    snprintf(out, sizeof out, "%0*d%07.4f,%c", width, whole, min, deg < 0 ? neg : pos);
    return out;
}

} // namespace

void gps_fixed(double lat, double lon, double alt) {
    g_fixed = true;
    g_have_fix = true;
    g_fix = fix{lat, lon, alt, -1, -1, 5};
}

bool gps_is_fixed() { return g_fixed; }

void gps_add_client(int fd) {
    g_clients.insert(fd);
    g_sent = 0;
    hw_log("a GPS client came\n");
    gps_count_changed();
    send_fix();
}

bool gps_remove_client(int fd) {
    if (!g_clients.erase(fd)) return false;
    hw_log("the GPS client left (%lu sentences sent)\n", g_sent);
    gps_count_changed();
    return true;
}

void send_fix() {
    loc_poll();
    if (!g_have_fix || g_clients.empty()) return;
    time_t now = time(nullptr);
    tm t;
    gmtime_r(&now, &t);
    char hms[40];
    snprintf(hms, sizeof hms, "%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec);
    std::string lat = nmea_angle(g_fix.lat, 2, 'N', 'S'), lon = nmea_angle(g_fix.lon, 3, 'E', 'W');
    double knots = g_fix.speed > 0 ? g_fix.speed / 0.514444 : 0;
    double course = g_fix.course >= 0 ? g_fix.course : 0;
    char gga[200], rmc[200];
    snprintf(gga, sizeof gga, "GPGGA,%s,%s,%s,1,8,1.0,%.1f,M,0.0,M,,", hms, lat.c_str(), lon.c_str(), g_fix.alt);
    snprintf(rmc, sizeof rmc, "GPRMC,%s,A,%s,%s,%.1f,%.1f,%02d%02d%02d,0.0,E", hms, lat.c_str(), lon.c_str(), knots,
             course, t.tm_mday, t.tm_mon + 1, t.tm_year % 100);
    for (int fd : g_clients) {
        nmea_put(fd, gga);
        nmea_put(fd, rmc);
    }
}
