#include "display/scene/Scene.h"

#include "common/gfx_buffer.h"
#include "display/app/channels.h"
#include "display/app/globals.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/scene/SceneSurface.h"
#include "display/windows/GuestWindow.h"
#include "platform/clock.h"

#include <QFile>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

tarvel_layer_list *g_scene = nullptr;
tarvel_layer_list g_copy;
uint32_t g_last_seq = 1;
uint64_t g_frames = 0;
uint64_t g_missing = 0;
std::shared_ptr<Layer> g_root;

namespace {

std::map<LayerKey, std::shared_ptr<Layer>> g_layers;
std::map<LayerKey, uint32_t> g_gens;
std::map<uint32_t, std::shared_ptr<SceneSurface>> g_surfaces;
std::map<uint32_t, uint64_t> g_last_used;
std::set<uint32_t> g_shown_now, g_shown_before;

const QColor kOpaqueBlack(0, 0, 0, 255);
// The largest display side taken from the layer list's header.
constexpr uint32_t kMaxSide = 16384;

bool refresh_all() {
    static int v = [] {
        const char *e = getenv("TARVEL_DISPLAY_REFRESH_ALL");
        return e && atoi(e) > 0 ? 1 : 0;
    }();
    return v;
}

uint64_t hold_ns() {
    static uint64_t v = [] {
        const char *e = getenv("TARVEL_MAC_HOLD_MS");
        return e ? (uint64_t)strtoull(e, nullptr, 10) * 1000000 + 1 : 25000001ull;
    }();
    return v;
}

// A record whose surface cannot be found, told once per surface id.
void report_missing(const tarvel_scene_layer &r) {
    static std::set<uint32_t> told;
    if (told.size() > 4096) told.clear();
    if (told.insert(r.surface).second)
        dlog("scene: layer %lld shows surface %u, which cannot be found: left out\n", (long long)r.id,
             r.surface);
}

// A float from the guest, with what is not a number taken as d.
float finite_or(float v, float d) {
    return std::isfinite(v) ? v : d;
}

bool has_pid(const GuestWindow *w, uint32_t pid) {
    return w->pids.contains((int)pid);
}

// The record's frame lies inside the window's area, with a pixel of slack.
bool inside_area(const tarvel_scene_layer &r, const GuestWindow *w) {
    const QRectF &a = w->area;
    return r.frame[0] >= a.x() - 1 && r.frame[2] <= a.x() + a.width() + 1 &&
           r.frame[1] >= a.y() - w->caption - 1 && r.frame[3] <= a.y() + a.height() + 1;
}

// The record is exactly the window's caption bar.
bool is_caption_bar(const tarvel_scene_layer &r, const GuestWindow *w) {
    int top = (int)w->area.y() - w->caption;
    return r.surface != 0 && w->bar >= 1 && r.frame[1] == top && r.frame[3] - r.frame[1] == w->bar;
}

bool client_target(const tarvel_scene_layer &r) {
    return (r.client_target & 1) != 0;
}

std::shared_ptr<Layer> layer_for(int task, const tarvel_scene_layer &r, UsedKeys &used, double ox,
                                 double oy) {
    LayerKey key(task, r.id);
    auto &slot = g_layers[key];
    if (!slot) {
        slot = std::make_shared<Layer>();
        if (g_verbose) dlog("tree %d layer %llu: new\n", task, (unsigned long long)r.id);
    }
    used.insert(key);
    Layer &l = *slot;
    l.bounds = QSizeF(std::max(0, r.frame[2] - r.frame[0]), std::max(0, r.frame[3] - r.frame[1]));
    l.position = QPointF(r.frame[0] - ox, r.frame[1] - oy);
    l.opacity = std::clamp(finite_or(r.alpha, 1), 0.f, 1.f);
    l.opaque = r.blend == TARVEL_BLEND_NONE;
    if (r.surface != 0) {
        std::shared_ptr<SceneSurface> s = surface(r.surface);
        if (!s) {
            g_missing++;
            report_missing(r);
            return nullptr;
        }
        if (!r.copy && !client_target(r)) g_shown_now.insert(r.surface);
        l.background = l.opaque ? kOpaqueBlack : QColor();
        if (l.contents != s) {
            l.contents = s;
        } else {
            auto g = g_gens.find(key);
            if (refresh_all() || (g != g_gens.end() && g->second != r.generation)) s->changed();
        }
        g_gens[key] = r.generation;
        l.format = r.format;
        l.bgra = r.bgra != 0;
        float W = r.width < 1 ? 1 : (float)r.width, H = r.height < 1 ? 1 : (float)r.height;
        float c0 = finite_or(r.crop[0], 0), c1 = finite_or(r.crop[1], 0);
        float c2 = finite_or(r.crop[2], W), c3 = finite_or(r.crop[3], H);
        l.contents_rect = QRectF(c0 / W, c1 / H, (c2 - c0) / W, (c3 - c1) / H);
        l.flip_h = r.transform & TARVEL_TRANSFORM_FLIP_H;
        l.flip_v = r.transform & TARVEL_TRANSFORM_FLIP_V;
    } else {
        l.contents.reset();
        auto c = [](float v) { return std::clamp(finite_or(v, 0), 0.f, 1.f); };
        l.background = QColor::fromRgbF(c(r.color[0]), c(r.color[1]), c(r.color[2]), c(r.color[3]));
        l.flip_h = l.flip_v = false;
    }
    return slot;
}

void task_trees(UsedKeys &used) {
    uint32_t n = copy_count();
    std::vector<GuestWindow *> tasks;
    for (GuestWindow *w : g_windows)
        if (w->task >= 0) tasks.push_back(w);

    // Pass 1: Android's caption bar at the top of each task.
    for (GuestWindow *w : tasks) {
        int top = (int)w->area.y() - w->caption, left = (int)w->area.x(), right = left + (int)w->area.width();
        int bar = 0;
        for (uint32_t i = 0; i < n; i++) {
            const tarvel_scene_layer &r = g_copy.layers[i];
            if (r.surface == 0 || has_pid(w, r.owner_pid)) continue;
            if (r.frame[1] == top && r.frame[0] == left && r.frame[2] == right &&
                r.frame[3] - r.frame[1] <= 200)
                bar = r.frame[3] - r.frame[1];
        }
        w->bar = bar;
        int cut = bar >= 4 && !g_opts.keep_caption ? bar : 0;
        if (cut != w->caption) {
            int old = w->caption;
            double old_top = w->area.y() - old;
            w->area = QRectF(w->area.x(), old_top + cut, w->area.width(), w->area.height() + old - cut);
            w->caption = cut;
            w->cutTop(cut - old);
            dlog("task %d (%s): Android's caption bar, %d pixels, cut off the top\n", w->task,
                 w->pkg.toUtf8().constData(), cut);
        }
    }

    // Pass 2: the window that owns each record.
    std::vector<GuestWindow *> owner(n, nullptr);
    for (uint32_t i = 0; i < n; i++) {
        const tarvel_scene_layer &r = g_copy.layers[i];
        if (client_target(r)) continue;
        if (r.task >= 1) {
            g_task_input = true;
            if (GuestWindow *c = window_of(r.task)) {
                if (!(is_caption_bar(r, c) && !has_pid(c, r.owner_pid))) owner[i] = c;
                continue;
            }
        }
        if (r.surface != 0) {
            GuestWindow *found = nullptr;
            for (GuestWindow *w : tasks) {
                if (!has_pid(w, r.owner_pid)) continue;
                if (!found || inside_area(r, w)) found = w;
            }
            if (found) {
                owner[i] = found;
                continue;
            }
        }
        GuestWindow *kept = nullptr;
        int kept_rating = -2;
        for (GuestWindow *w : tasks) {
            if (!inside_area(r, w)) continue;
            if (is_caption_bar(r, w)) {
                kept = nullptr;
                break;
            }
            int rating = -1;
            for (int j = (int)i - 1; j >= 0; j--)
                if (owner[j] == w) {
                    rating = j;
                    break;
                }
            if (!kept || rating > kept_rating || (rating == kept_rating && w->task == g_android_front)) {
                kept = w;
                kept_rating = rating;
            }
        }
        owner[i] = kept;
    }

    // Pass 3: each window's tree, placed where its picture is.
    for (GuestWindow *w : tasks) {
        const QRectF &a = w->area;
        QPointF origin = a.topLeft();
        for (uint32_t i = 0; i < n; i++) {
            const tarvel_scene_layer &r = g_copy.layers[i];
            if (owner[i] != w || r.surface == 0 || !has_pid(w, r.owner_pid)) continue;
            int fw = r.frame[2] - r.frame[0], fh = r.frame[3] - r.frame[1];
            if (std::abs(fw - a.width()) <= 1 && fh >= a.height() - 8 && fh <= a.height() + 1) {
                origin = QPointF(r.frame[0], r.frame[3] - a.height());
                break;
            }
        }
        if (origin != w->shownOrigin && a.width() > 0 && origin != a.topLeft())
            dlog("task %d (%s): drawn at (%.0f,%.0f), not at its tasks-file place (%.0f,%.0f): the pointer "
                 "goes by "
                 "the picture\n",
                 w->task, w->pkg.toUtf8().constData(), origin.x(), origin.y(), a.x(), a.y());
        w->shownOrigin = origin;
        std::vector<std::shared_ptr<Layer>> layers;
        int owned = 0, large = 0;
        for (uint32_t i = 0; i < n; i++) {
            const tarvel_scene_layer &r = g_copy.layers[i];
            bool ct = client_target(r);
            if (owner[i] != w && !ct) continue;
            std::shared_ptr<Layer> l = layer_for(w->task, r, used, origin.x(), origin.y());
            if (!l) continue;
            layers.push_back(l);
            if (ct) continue;
            owned++;
            if (r.surface != 0 && l->bounds.height() >= a.height() / 2) large++;
        }
        if (w->root && !(owned == 0 && !w->root->sublayers.empty())) w->root->sublayers = layers;
        if (large > 0 && w->showBy != 0) w->showNow("its first picture");
    }
}

} // namespace

uint32_t copy_count() {
    return std::min(g_copy.count, TARVEL_LAYERS_MAX);
}

std::shared_ptr<SceneSurface> surface(uint32_t id) {
    auto it = g_surfaces.find(id);
    std::shared_ptr<SceneSurface> s = it != g_surfaces.end() ? it->second : SceneSurface::lookup(id);
    if (!s) return nullptr;
    g_surfaces[id] = s;
    g_last_used[id] = g_frames;
    return s;
}

size_t surfaces_held() {
    return g_surfaces.size();
}

uint8_t *shared_page(uint32_t id) {
    std::shared_ptr<SceneSurface> s = surface(id);
    return s ? s->trailer() : nullptr;
}

void scene_map_wait(const QString &path) {
    QByteArray p = QFile::encodeName(path);
    bool logged = false;
    for (;;) {
        int fd = guest_open(path, O_RDWR | O_NONBLOCK);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (uint64_t)st.st_size >= TARVEL_LAYERS_SIZE) {
            void *m = mmap(nullptr, TARVEL_LAYERS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (m != MAP_FAILED) {
                auto *l = (tarvel_layer_list *)m;
                if (__atomic_load_n(&l->magic, __ATOMIC_ACQUIRE) == TARVEL_LAYERS_MAGIC) {
                    close(fd);
                    g_scene = l;
                    break;
                }
                munmap(m, TARVEL_LAYERS_SIZE);
            }
        }
        if (fd >= 0) close(fd);
        if (!logged) dlog("waiting for %s\n", p.constData());
        logged = true;
        usleep(200000);
    }
    g_display_w = (int)g_scene->width;
    g_display_h = (int)g_scene->height;
    dlog("layer list %s: display %dx%d\n", p.constData(), g_display_w, g_display_h);
    g_root = std::make_shared<Layer>();
    g_root->bounds = QSizeF(g_display_w, g_display_h);
    g_root->background = kOpaqueBlack;
    g_root->masks = true;
}

void scene_beat() {
    tarvel_layers_beat(g_scene, (uint64_t)tarvel_clock_ns(TARVEL_CLOCK_REALTIME));
}

bool scene_take() {
    for (int tries = 0; tries < 50;) {
        uint32_t s0 = __atomic_load_n(&g_scene->seq, __ATOMIC_ACQUIRE);
        if (s0 & 1) {
            usleep(200);
            tries++;
            continue;
        }
        if (s0 == g_last_seq) return false;
        memcpy((void *)&g_copy, (const void *)g_scene, sizeof g_copy);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&g_scene->seq, __ATOMIC_ACQUIRE) == s0) {
            g_last_seq = s0;
            g_frames++;
            return true;
        }
        tries++;
    }
    return false;
}

void apply_whole(UsedKeys &used) {
    std::vector<std::shared_ptr<Layer>> layers;
    for (uint32_t i = 0; i < copy_count(); i++)
        if (auto l = layer_for(-1, g_copy.layers[i], used, 0, 0)) layers.push_back(l);
    g_root->sublayers = layers;
}

void forget_unused(const UsedKeys &used) {
    for (auto it = g_layers.begin(); it != g_layers.end();)
        it = used.count(it->first) ? std::next(it) : g_layers.erase(it);
    for (auto it = g_gens.begin(); it != g_gens.end();)
        it = used.count(it->first) ? std::next(it) : g_gens.erase(it);
    if (g_frames % 120 != 0) return;
    for (auto it = g_last_used.begin(); it != g_last_used.end();) {
        if (g_frames - it->second > 300) {
            g_surfaces.erase(it->first);
            it = g_last_used.erase(it);
        } else {
            ++it;
        }
    }
}

void forget_shown_now() {
    g_shown_now.clear();
}

void write_hold_deadlines() {
    uint64_t now = (uint64_t)tarvel_clock_ns(TARVEL_CLOCK_UPTIME);
    auto store = [](uint32_t id, uint64_t v) {
        if (uint8_t *t = shared_page(id))
            __atomic_store_n((uint64_t *)(t + TARVEL_TRAILER_HOLD), v, __ATOMIC_RELEASE);
    };
    for (uint32_t id : g_shown_before)
        if (!g_shown_now.count(id)) store(id, now + hold_ns());
    for (uint32_t id : g_shown_now)
        if (!g_shown_before.count(id)) store(id, TARVEL_HOLD_SHOWN_NOW);
    g_shown_before.swap(g_shown_now);
    g_shown_now.clear();
}

namespace {

// After a new scene: lets held input go once the front task's layer is on
// top.
void held_input_check() {
    double now = media_time();
    if (!input_held() || g_front_task < 0 || !(now + 0.02 < g_hold_until)) return;
    GuestWindow *front = window_of(g_front_task);
    if (!front) return;
    int last = -1;
    for (uint32_t i = 0; i < copy_count(); i++) {
        const tarvel_scene_layer &r = g_copy.layers[i];
        if (r.surface == 0) continue;
        for (GuestWindow *w : g_windows)
            if (w->task >= 0 && w->pids.contains((int)r.owner_pid)) last = (int)r.owner_pid;
    }
    if (last < 0 || !front->pids.contains(last)) return;
    dlog("task %d in front after %.0f ms: the input that waited goes\n", g_front_task,
         (now - g_front_at) * 1000);
    hold_input_until(now + 0.02);
}

} // namespace

void layer_step() {
    scene_beat();
    if (!scene_take()) return;
    held_input_check();
    UsedKeys used;
    bool any_task = false;
    for (GuestWindow *w : g_windows) {
        if (w->task < 0)
            apply_whole(used);
        else
            any_task = true;
    }
    if (any_task) task_trees(used);
    forget_unused(used);
    for (GuestWindow *w : g_windows) w->redraw();
    write_hold_deadlines();
}
