/*
 * Turns the layer list that the guest's composer shares into layer trees, one for the whole
 * display or one for each task. take copies a consistent scene out of the shared memory, build or
 * buildWhole makes the layers from that copy, and writeHoldDeadlines then tells the surfaces which
 * of them came into view or left it. Layers and surfaces are kept from scene to scene under their
 * ids and dropped once unused. When the list is cut short, its mapping is given up and take tries
 * to map it again.
 */
#include "display/scene/Scene.h"

#include "common/gfx_buffer.h"
#include "display/app/log.h"
#include "display/guest/GuestFiles.h"
#include "display/scene/SceneSurface.h"
#include "platform/clock.h"

#include <QFile>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QColor kOpaqueBlack(0, 0, 0, 255);
// The environment is read once, at the first call; a later change has no effect.
bool refresh_all() {
    static int v = [] {
        const char *e = getenv("TARVEL_DISPLAY_REFRESH_ALL");
        return e && atoi(e) > 0 ? 1 : 0;
    }();
    return v;
}

// The time a surface is still held after it leaves the screen: 25 ms and 1 ns unless the variable
// is set. A setting of 40 gives 40000001, and 0 gives 1.
uint64_t hold_ns() {
    static uint64_t v = [] {
        const char *e = getenv("TARVEL_MAC_HOLD_MS");
        return e ? (uint64_t)strtoull(e, nullptr, 10) * 1000000 + 1 : 25000001ull;
    }();
    return v;
}

// A float from the guest, with what is not a number taken as d.
float finite_or(float v, float d) {
    return std::isfinite(v) ? v : d;
}

bool has_pid(const SceneTask &w, uint32_t pid) {
    return w.pids.contains((int)pid);
}

// The record's frame lies inside the tree's area, with a pixel of slack.
bool inside_area(const tarvel_scene_layer &r, const TaskTree &t) {
    // The area starts below the caption, so the caption's height is taken off the top edge. With
    // the area at y 100 and a caption of 30, a frame may start at 69.
    const QRectF &a = t.area;
    return r.frame[0] >= a.x() - 1 && r.frame[2] <= a.x() + a.width() + 1 &&
           r.frame[1] >= a.y() - t.caption - 1 && r.frame[3] <= a.y() + a.height() + 1;
}

// The record is exactly the task's caption bar.
bool is_caption_bar(const tarvel_scene_layer &r, const TaskTree &t) {
    // Pass 1 moves the area's top and the caption by the same amount, so this is the window's top
    // edge before and after it. The bar's height must have been found by then.
    int top = (int)t.area.y() - t.caption;
    return r.surface != 0 && t.bar >= 1 && r.frame[1] == top && r.frame[3] - r.frame[1] == t.bar;
}

bool client_target(const tarvel_scene_layer &r) {
    return (r.client_target & 1) != 0;
}

} // namespace

Scene::Scene(bool keep_caption) : keep_caption_(keep_caption) {}

Scene::~Scene() = default;

// Finds or makes the layer kept for this task and record and brings it up to date in place; a
// record shown in two tasks has a layer for each. ox and oy are the point of the display that
// becomes the tree's (0, 0). Null when the record's surface cannot be found.
std::shared_ptr<Layer> Scene::layerFor(int task, const tarvel_scene_layer &r, UsedKeys &used, double ox,
                                       double oy) {
    LayerKey key(task, r.id);
    auto &slot = layers_[key];
    if (!slot) {
        slot = std::make_shared<Layer>();
        if (log_verbose()) dlog("tree %d layer %llu: new\n", task, (unsigned long long)r.id);
    }
    // Marked before the surface is looked up, so a layer whose surface is missing for one scene is
    // not forgotten.
    used.insert(key);
    Layer &l = *slot;
    l.bounds = QSizeF(std::max(0, r.frame[2] - r.frame[0]), std::max(0, r.frame[3] - r.frame[1]));
    l.position = QPointF(r.frame[0] - ox, r.frame[1] - oy);
    l.opacity = std::clamp(finite_or(r.alpha, 1), 0.f, 1.f);
    l.opaque = r.blend == TARVEL_BLEND_NONE;
    if (r.surface != 0) {
        std::shared_ptr<SceneSurface> s = surface(r.surface);
        if (!s) {
            missing_++;
            reportMissing(r);
            return nullptr;
        }
        // Copies and client targets do not count as shown, so they alone cause no hold deadline.
        if (!r.copy && !client_target(r)) shown_now_.insert(r.surface);
        l.background = l.opaque ? kOpaqueBlack : QColor();
        if (l.contents != s) {
            l.contents = s;
        } else {
            auto g = gens_.find(key);
            // The same surface under a new generation has to be told of the change, since the
            // layer's pointer to it stays as it was.
            if (refresh_all() || (g != gens_.end() && g->second != r.generation)) s->changed();
        }
        gens_[key] = r.generation;
        l.format = r.format;
        l.bgra = r.bgra != 0;
        // A side of at least 1 keeps the divisions below finite.
        float W = r.width < 1 ? 1 : (float)r.width, H = r.height < 1 ? 1 : (float)r.height;
        float c0 = finite_or(r.crop[0], 0), c1 = finite_or(r.crop[1], 0);
        float c2 = finite_or(r.crop[2], W), c3 = finite_or(r.crop[3], H);
        // From pixels to the unit rectangle: a crop from 50 to 150 in a buffer 200 wide gives x
        // 0.25 and width 0.5.
        l.contents_rect = QRectF(c0 / W, c1 / H, (c2 - c0) / W, (c3 - c1) / H);
        l.flip_h = r.transform & TARVEL_TRANSFORM_FLIP_H;
        l.flip_v = r.transform & TARVEL_TRANSFORM_FLIP_V;
    } else {
        // A record without a surface is a plain colour. The layer may have shown a surface before,
        // so its contents and flips are cleared.
        l.contents.reset();
        auto c = [](float v) { return std::clamp(finite_or(v, 0), 0.f, 1.f); };
        l.background = QColor::fromRgbF(c(r.color[0]), c(r.color[1]), c(r.color[2]), c(r.color[3]));
        l.flip_h = l.flip_v = false;
    }
    return slot;
}

// Three passes that need this order: the caption bars correct the areas, the areas help to decide
// who owns a record, and the owners decide what goes into each tree.
void Scene::taskTrees(const SceneInput &in, SceneResult &out, UsedKeys &used) {
    uint32_t n = count();
    const std::vector<SceneTask> &tasks = in.tasks;
    std::vector<TaskTree> &trees = out.tasks;
    trees.resize(tasks.size());

    // Pass 1: Android's caption bar at the top of each task.
    for (size_t k = 0; k < tasks.size(); k++) {
        const SceneTask &w = tasks[k];
        TaskTree &t = trees[k];
        t.task = w.task;
        t.area = w.area;
        t.caption = w.caption;
        int top = (int)w.area.y() - w.caption, left = (int)w.area.x(), right = left + (int)w.area.width();
        int bar = 0;
        for (uint32_t i = 0; i < n; i++) {
            const tarvel_scene_layer &r = copy_.layers[i];
            // The bar is drawn by a process that is not the task's own, so the task's records are
            // passed over.
            if (r.surface == 0 || has_pid(w, r.owner_pid)) continue;
            // It must span the task's width from the window's top edge and be at most 200 high; of
            // several, the last in the list counts.
            if (r.frame[1] == top && r.frame[0] == left && r.frame[2] == right &&
                r.frame[3] - r.frame[1] <= 200)
                bar = r.frame[3] - r.frame[1];
        }
        t.bar = bar;
        int cut = bar >= 4 && !keep_caption_ ? bar : 0;
        if (cut != w.caption) {
            double old_top = w.area.y() - w.caption;
            // The bottom edge stays where it is. With y 130, height 600, caption 30 and a bar of
            // 40, the window's top is 100, and the area becomes y 140 and height 590, still ending
            // at 730.
            t.area = QRectF(w.area.x(), old_top + cut, w.area.width(), w.area.height() + w.caption - cut);
            t.caption = cut;
        }
    }

    auto task_index = [&](int task) {
        for (size_t k = 0; k < tasks.size(); k++)
            if (tasks[k].task == task) return (int)k;
        return -1;
    };

    // Pass 2: the task that owns each record (an index into tasks, -1 none).
    std::vector<int> owner(n, -1);
    for (uint32_t i = 0; i < n; i++) {
        const tarvel_scene_layer &r = copy_.layers[i];
        if (client_target(r)) continue;
        if (r.task >= 1) {
            // Set even when the tag names a task that is not in the input; such a record goes on
            // to the tests by process and place.
            out.tagged = true;
            int c = task_index(r.task);
            if (c >= 0) {
                // A caption bar from another process keeps owner -1, which leaves it out of the
                // trees.
                if (!(is_caption_bar(r, trees[c]) && !has_pid(tasks[c], r.owner_pid))) owner[i] = c;
                continue;
            }
        }
        if (r.surface != 0) {
            int found = -1;
            for (size_t k = 0; k < tasks.size(); k++) {
                if (!has_pid(tasks[k], r.owner_pid)) continue;
                // Tasks may share a process: the last one whose area holds the record wins, else
                // the first one with that process.
                if (found < 0 || inside_area(r, trees[k])) found = (int)k;
            }
            if (found >= 0) {
                owner[i] = found;
                continue;
            }
        }
        // No tag or process settled it, so place decides. Among the tasks whose area holds the
        // record, the one that owns the nearest earlier record wins: if record 0 is task A's and
        // record 1 is task B's, record 2 inside both goes to B.
        int kept = -1;
        int kept_rating = -2;
        for (size_t k = 0; k < tasks.size(); k++) {
            if (!inside_area(r, trees[k])) continue;
            if (is_caption_bar(r, trees[k])) {
                kept = -1;
                break;
            }
            int rating = -1;
            // Reads the owners already settled, so the records have to be handled in list order.
            for (int j = (int)i - 1; j >= 0; j--)
                if (owner[j] == (int)k) {
                    rating = j;
                    break;
                }
            // Ratings can only be equal at -1, when neither task owns an earlier record; then the
            // front task is preferred.
            if (kept < 0 || rating > kept_rating ||
                (rating == kept_rating && tasks[k].task == in.android_front)) {
                kept = (int)k;
                kept_rating = rating;
            }
        }
        owner[i] = kept;
    }

    // Pass 3: each task's tree, placed where its picture is.
    for (size_t k = 0; k < tasks.size(); k++) {
        const SceneTask &w = tasks[k];
        TaskTree &t = trees[k];
        const QRectF &a = t.area;
        QPointF origin = a.topLeft();
        for (uint32_t i = 0; i < n; i++) {
            const tarvel_scene_layer &r = copy_.layers[i];
            if (owner[i] != (int)k || r.surface == 0 || !has_pid(w, r.owner_pid)) continue;
            int fw = r.frame[2] - r.frame[0], fh = r.frame[3] - r.frame[1];
            // Looks for the task's main picture: as wide as the area within a pixel, and at most 8
            // shorter or 1 taller.
            if (std::abs(fw - a.width()) <= 1 && fh >= a.height() - 8 && fh <= a.height() + 1) {
                // Measured from the bottom edge, so a shorter picture lines up there: a frame from
                // 105 to 700 in an area 600 high puts the origin at y 100.
                origin = QPointF(r.frame[0], r.frame[3] - a.height());
                break;
            }
        }
        t.origin = origin;
        for (uint32_t i = 0; i < n; i++) {
            const tarvel_scene_layer &r = copy_.layers[i];
            bool ct = client_target(r);
            // Client targets have no owner and go into every task's tree, but the counts below
            // leave them out.
            if (owner[i] != (int)k && !ct) continue;
            std::shared_ptr<Layer> l = layerFor(w.task, r, used, origin.x(), origin.y());
            if (!l) continue;
            t.layers.push_back(l);
            if (ct) continue;
            t.owned++;
            if (r.surface != 0 && l->bounds.height() >= a.height() / 2) t.large = true;
        }
    }
}

void Scene::reportMissing(const tarvel_scene_layer &r) {
    // Each surface is logged once; emptying the set bounds its memory, at the price of telling
    // some again.
    if (told_missing_.size() > 4096) told_missing_.clear();
    if (told_missing_.insert(r.surface).second)
        dlog("scene: layer %lld shows surface %u, which cannot be found: left out\n", (long long)r.id,
             r.surface);
}

uint32_t Scene::count() const {
    // The number comes from the guest, so it is capped before it is used as a bound for the
    // records.
    return std::min(copy_.count, TARVEL_LAYERS_MAX);
}

// A surface not found is not remembered as such, so the next call looks it up again. Every
// successful call marks it as used in this scene, which keeps it from forgetUnused.
std::shared_ptr<SceneSurface> Scene::surface(uint32_t id) {
    auto it = surfaces_.find(id);
    std::shared_ptr<SceneSurface> s = it != surfaces_.end() ? it->second : SceneSurface::lookup(id);
    if (!s) return nullptr;
    surfaces_[id] = s;
    last_used_[id] = frames_;
    return s;
}

uint8_t *Scene::sharedPage(uint32_t id) {
    std::shared_ptr<SceneSurface> s = surface(id);
    return s ? s->trailer() : nullptr;
}

// Maps the list and accepts it only when it is a regular file of full size, carries its magic and
// has an allowed display size. On failure nothing stays mapped. refused is set once a bad size has
// been logged, so that polling does not repeat it.
bool Scene::mapWhole(bool *refused) {
    int fd = guest_open(path_, O_RDWR | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size >= TARVEL_LAYERS_SIZE &&
              map_.map(fd, TARVEL_LAYERS_SIZE);
    close(fd);
    if (!ok) return false;
    auto *l = (tarvel_layer_list *)map_.data();
    // The magic is loaded with acquire, so the sizes read after it are those written before it.
    // Without the magic the width counts as 0, which keeps a list not yet filled in out of the
    // log.
    uint32_t w = __atomic_load_n(&l->magic, __ATOMIC_ACQUIRE) == TARVEL_LAYERS_MAGIC ? l->width : 0;
    uint32_t h = l->height;
    // A size outside the composer's would size every window and buffer; one
    // other than the list's first could not be shown by what was made for it.
    bool size_ok = tarvel_display_side_ok(w) && tarvel_display_side_ok(h) &&
                   (!width_ || (w == (uint32_t)width_ && h == (uint32_t)height_));
    if (w && !size_ok && !*refused) {
        dlog("layer list %s: display %ux%u refused (each side from %u to %u%s)\n",
             QFile::encodeName(path_).constData(), w, h, TARVEL_DISPLAY_SIDE_MIN, TARVEL_DISPLAY_SIDE_MAX,
             width_ ? ", and the size it had" : "");
        *refused = true;
    }
    // If the file was cut meanwhile, the header may have been read as zeros.
    if (!size_ok || map_.cut()) {
        map_.unmap();
        return false;
    }
    list_ = l;
    return true;
}

// Blocks the caller, trying every 200 ms until the list is there. The size found here is fixed for
// good: mapWhole refuses a later list with another one.
void Scene::mapWait(const QString &path) {
    path_ = path;
    QByteArray p = QFile::encodeName(path);
    bool logged = false, refused = false;
    while (!mapWhole(&refused)) {
        if (!logged) dlog("waiting for %s\n", p.constData());
        logged = true;
        usleep(200000);
    }
    width_ = (int)list_->width;
    height_ = (int)list_->height;
    dlog("layer list %s: display %dx%d\n", p.constData(), width_, height_);
    root_ = std::make_shared<Layer>();
    root_->bounds = QSizeF(width_, height_);
    root_->background = kOpaqueBlack;
    root_->masks = true;
}

void Scene::lost() {
    dlog("layer list %s was cut short while mapped: its scenes are refused until it is whole again\n",
         QFile::encodeName(path_).constData());
    map_.unmap();
    list_ = nullptr;
    // Lets take try to map the file again at once, without the 0.2 s wait.
    retry_at_ = 0;
}

void Scene::beat() {
    if (list_) tarvel_layers_beat(list_, (uint64_t)tarvel_clock_ns(TARVEL_CLOCK_REALTIME));
}

// Copies the newest scene and returns true, or returns false when there is none or no steady copy
// could be made. The sequence number is odd while the composer writes, and a copy counts only if
// the number is the same before and after it.
bool Scene::take() {
    if (list_ && map_.cut()) lost();
    if (!list_) {
        double now = media_time();
        if (now < retry_at_) return false;
        retry_at_ = now + 0.2;
        bool refused = true; // told once already, at the start
        if (!mapWhole(&refused)) return false;
    }
    for (int tries = 0; tries < 50;) {
        uint32_t s0 = __atomic_load_n(&list_->seq, __ATOMIC_ACQUIRE);
        if (s0 & 1) {
            usleep(200);
            tries++;
            continue;
        }
        if (s0 == last_seq_) return false;
        // Copied aside first, so that a copy torn by the writer never replaces the last good scene
        // in copy_.
        memcpy((void *)&incoming_, (const void *)list_, sizeof incoming_);
        // Keeps the reads of the copy ahead of the second look at the sequence number.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&list_->seq, __ATOMIC_ACQUIRE) == s0) {
            // Zeros where the list was cut during the copy: not a scene.
            if (map_.cut()) {
                lost();
                return false;
            }
            memcpy((void *)&copy_, (const void *)&incoming_, sizeof copy_);
            last_seq_ = s0;
            frames_++;
            return true;
        }
        tries++;
    }
    return false;
}

// Reports the number of the scene last taken, so it belongs after a take that returned true;
// tellDone does the same for its own field.
void Scene::tellTaken() {
    if (list_) __atomic_store_n(&list_->reader_taken, last_seq_, __ATOMIC_RELEASE);
}

void Scene::tellDone() {
    if (list_) __atomic_store_n(&list_->reader_done, last_seq_, __ATOMIC_RELEASE);
}

// Later records lie on top, so the last one with a surface whose process belongs to a task gives
// the answer; -1 when there is none.
int Scene::topTaskPid(const SceneInput &in) const {
    int last = -1;
    for (uint32_t i = 0; i < count(); i++) {
        const tarvel_scene_layer &r = copy_.layers[i];
        if (r.surface == 0) continue;
        for (const SceneTask &t : in.tasks)
            if (t.pids.contains((int)r.owner_pid)) last = (int)r.owner_pid;
    }
    return last;
}

void Scene::applyWhole(UsedKeys &used) {
    std::vector<std::shared_ptr<Layer>> layers;
    for (uint32_t i = 0; i < count(); i++)
        if (auto l = layerFor(-1, copy_.layers[i], used, 0, 0)) layers.push_back(l);
    root_->sublayers = layers;
}

SceneResult Scene::build(const SceneInput &in) {
    SceneResult out;
    UsedKeys used;
    if (in.whole) applyWhole(used);
    if (!in.tasks.empty()) taskTrees(in, out, used);
    // Only after both kinds of tree are built: they share one set of used keys, and forgetting
    // earlier would drop the other's layers.
    forgetUnused(used);
    return out;
}

void Scene::buildWhole() {
    UsedKeys used;
    applyWhole(used);
    forgetUnused(used);
    // A scene built this way does not count as shown in a later writeHoldDeadlines.
    shown_now_.clear();
}

void Scene::forgetUnused(const UsedKeys &used) {
    for (auto it = layers_.begin(); it != layers_.end();)
        it = used.count(it->first) ? std::next(it) : layers_.erase(it);
    for (auto it = gens_.begin(); it != gens_.end();)
        it = used.count(it->first) ? std::next(it) : gens_.erase(it);
    // Every 120 scenes, surfaces not asked for in more than 300 scenes are let go: at scene 480
    // one last used at 170 goes, and one used at 200 stays. Age is counted in scenes taken, so
    // nothing ages while the list stands still.
    if (frames_ % 120 != 0) return;
    for (auto it = last_used_.begin(); it != last_used_.end();) {
        if (frames_ - it->second > 300) {
            surfaces_.erase(it->first);
            it = last_used_.erase(it);
        } else {
            ++it;
        }
    }
}

// Writes only what changed since the last call: with surfaces 1 and 2 before and 2 and 3 now, 1
// gets a deadline, 3 the shown mark, and 2 is left alone. Call it once after each build, since a
// second call would find nothing shown and give every surface a deadline.
void Scene::writeHoldDeadlines() {
    uint64_t now = (uint64_t)tarvel_clock_ns(TARVEL_CLOCK_UPTIME);
    auto store = [this](uint32_t id, uint64_t v) {
        if (uint8_t *t = sharedPage(id))
            __atomic_store_n((uint64_t *)(t + TARVEL_TRAILER_HOLD), v, __ATOMIC_RELEASE);
    };
    for (uint32_t id : shown_before_)
        if (!shown_now_.count(id)) store(id, now + hold_ns());
    for (uint32_t id : shown_now_)
        if (!shown_before_.count(id)) store(id, TARVEL_HOLD_SHOWN_NOW);
    shown_before_.swap(shown_now_);
    shown_now_.clear();
}
