// Scene publication: on every present the layers in (z, id) order become
// records of the layer list, written under its sequence word; layers whose
// pixels the Mac cannot take as they are (YUV, a byte order that disagrees
// with the surface, the client target) are shown through surfaces of ours.
// Without a reader the same layers are drawn into the frame buffer file.
#include "hal/composer.h"
#include "hal/hal.h"
#include "hal/runner_calls.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

using namespace composer3;

namespace {

// The numbers of the composer interface's Composition enum. Type 0 is used below to mark a client
// target that is not to be shown.
constexpr int32_t COMPOSITION_CLIENT = 1, COMPOSITION_DEVICE = 2, COMPOSITION_SOLID = 3,
                  COMPOSITION_CURSOR = 4;
constexpr int64_t CLIENT_COPIES_KEPT_NS = 5000000000ll;

// Rate limits of lines that can repeat.
std::atomic<int> g_copies_logged{0}, g_no_copy_logged{0}, g_order_logged{0}, g_let_go_logged{0},
    g_changes_logged{0};

bool is_buffer_type(int32_t t) {
    return t == COMPOSITION_DEVICE || t == COMPOSITION_CURSOR;
}

} // namespace

// Rows are padded to 64 bytes: a width of 1080 needs 4320 bytes and gets 4352. On failure c is
// left as it was; on success it is overwritten without unmapping, so callers run
// tarvel_copy_release() first.
bool tarvel_copy_surface(Client::Copy &c, int32_t width, int32_t height, uint32_t fmt) {
    uint64_t row = tarvel_round_up((uint64_t)width * 4, 64);
    uint64_t size = tarvel_round_up(row * (uint64_t)height, TARVEL_BUFFER_ALIGN);
    tarvel_iosurface_request r{(uint32_t)width, (uint32_t)height, 4, fmt, size, (int64_t)row, 0, 0};
    int fd = tarvel_call_surface_create(&r);
    if (fd < 0) return false;
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping outlives the descriptor, so it is closed at once, whether or not mmap worked.
    close(fd);
    if (m == MAP_FAILED) return false;
    // Zero pixels match the empty box set below: copyClientTarget() relies on everything outside
    // the box being transparent.
    memset(m, 0, size);
    c.surface = r.surface_id;
    c.map = (uint8_t *)m;
    c.len = size;
    c.width = width, c.height = height;
    // Counted in pixels, not bytes, and taken from the request after the call: 4352 bytes become
    // 1088.
    c.row = (int32_t)(r.bytes_per_row / 4);
    c.format = fmt;
    memset(c.box, 0, sizeof c.box);
    return true;
}

// The reset clears map, so a second release does nothing and the reuse checks see an empty slot.
void tarvel_copy_release(Client::Copy &c) {
    if (c.map) munmap(c.map, c.len);
    c = Client::Copy{};
}

// Turns the client target into an ordinary device layer standing in for all layers of client type,
// and finds the box they cover. compose() calls it first, under the scene lock, because it changes
// the type and z that the sort and the loops then read.
void Client::placeClientTarget() {
    // Inverted limits, so the first client layer replaces each of them. With no client layer the
    // box stays inverted.
    int32_t min_z = INT32_MAX, box[4] = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    bool any = false;
    std::string ids;
    for (auto &e : mLayers) {
        if (e.first == kClientTarget || e.second.type != COMPOSITION_CLIENT) continue;
        const LayerState &s = e.second;
        any = true;
        min_z = std::min(min_z, s.z);
        box[0] = std::min(box[0], s.frame[0]), box[1] = std::min(box[1], s.frame[1]);
        box[2] = std::max(box[2], s.frame[2]), box[3] = std::max(box[3], s.frame[3]);
        if (ids.size() <= 63) ids += " " + std::to_string(e.first);
    }
    // The union is cut to the display. At 720 x 1280, frames (0,0)-(720,100) and
    // (0,1200)-(720,1400) give (0,0)-(720,1280), including the gap between them.
    mClientBox[0] = std::max(box[0], 0), mClientBox[1] = std::max(box[1], 0);
    mClientBox[2] = std::min(box[2], kWidth), mClientBox[3] = std::min(box[3], kHeight);

    bool on = false;
    auto ct = mLayers.find(kClientTarget);
    if (ct != mLayers.end() && ct->second.shown() && any) {
        LayerState &t = ct->second;
        const Mapped *m = t.shown();
        t.type = COMPOSITION_DEVICE;
        // The lowest z among the client layers, so device layers above all of them still cover the
        // target.
        t.z = min_z;
        t.frame[0] = t.frame[1] = 0, t.frame[2] = kWidth, t.frame[3] = kHeight;
        t.crop[0] = t.crop[1] = 0, t.crop[2] = (float)m->ints.width, t.crop[3] = (float)m->ints.height;
        t.blend = TARVEL_BLEND_PREMULTIPLIED;
        t.alpha = 1.0f;
        t.transform = 0;
        // The target changes between shown and hidden as composition does; setting this keeps
        // compose() from logging it as a layer, and the begin and end lines below report it
        // instead.
        t.logged = true;
        mClientFrames++;
        on = true;
        mClientEnded = 0;
    } else if (ct != mLayers.end()) {
        ct->second.type = 0;
    }
    // mClientActive still holds the answer of the previous present here. The first present without
    // client composition stores the time, and later ones compare with it. Copies are freed at the
    // first present more than 5 s after that, so a short pause does not cost new surfaces; when
    // composition resumes, the time goes back to 0.
    if (!on && (mClientActive || mClientEnded)) {
        int64_t now = tarvel_now_ns();
        if (mClientActive) mClientEnded = now;
        if (mClientEnded && now - mClientEnded > CLIENT_COPIES_KEPT_NS) {
            int released = 0;
            for (auto &c : mTargetCopies) {
                released += c.map != nullptr;
                tarvel_copy_release(c);
            }
            mClientEnded = 0;
            if (released && g_let_go_logged.fetch_add(1) < 10)
                COMPOSER_LOG("client target copies let go (%d): no client composition for 5 s\n", released);
        }
    }
    if (on != mClientActive && g_changes_logged.fetch_add(1) < 40)
        COMPOSER_LOG("client composition %s%s (%ld frames with it so far)\n",
                     on ? "begins: shown through the client target, for layers" : "ends",
                     on ? ids.c_str() : "", (long)mClientFrames);
    mClientActive = on;
}

// Works in passes over one sorted order: choose what can be drawn, log the stack when it changes,
// then publish. drawn and drawn_ids run in parallel, and publishScene() depends on both following
// this order.
void Client::compose() {
    std::lock_guard<std::mutex> scene(g_scene_lock);
    placeClientTarget();
    std::vector<std::pair<int32_t, int64_t>> &order = mOrder;
    order.clear();
    for (auto &e : mLayers) order.emplace_back(e.second.z, e.first);
    // Pairs sort by z and then by id, so layers of equal z keep a stable order: (0,7), (1,3),
    // (1,5).
    std::sort(order.begin(), order.end());

    std::vector<screen_layer> &drawn = mDrawn;
    std::vector<int64_t> &drawn_ids = mDrawnIds;
    drawn.clear();
    drawn_ids.clear();
    for (auto &[z, id] : order) {
        LayerState &s = mLayers[id];
        if (id == kClientTarget && s.type == 0) continue; // no client composition: quietly left out
        // Stays null as long as the layer can be drawn; otherwise it holds the end of the log
        // sentence and keeps the layer out of drawn.
        const char *why = nullptr;
        screen_layer sl{};
        sl.frame[0] = s.frame[0], sl.frame[1] = s.frame[1], sl.frame[2] = s.frame[2],
        sl.frame[3] = s.frame[3];
        sl.blend = s.blend;
        sl.alpha = s.alpha;
        sl.transform = s.transform;
        if (s.type == COMPOSITION_CLIENT) {
            why = "is composed by SurfaceFlinger (client composition): it is seen through the client target";
        } else if (is_buffer_type(s.type)) {
            const Mapped *m = s.shown();
            int32_t fmt = m ? m->ints.format : 0, bpp = m ? m->ints.bytes_per_pixel : 0;
            if (!m)
                why = "has no buffer";
            else if (fmt == TARVEL_FMT_RGBA_1010102 || (bpp != 4 && !tarvel_format_is_yuv(fmt)))
                why = "has a pixel format the screen cannot draw";
            else {
                sl.pixels = m->addr;
                sl.width = m->ints.width, sl.height = m->ints.height, sl.stride = m->ints.stride;
                // For 4-byte pixels the flag in the buffer's trailer overrides the declared
                // format, as it tells the byte order actually held.
                sl.format = bpp == 4 && tarvel_trailer_bgra(m->trailer()) ? TARVEL_FMT_BGRA_8888 : fmt;
                memcpy(sl.crop, s.crop, sizeof sl.crop);
            }
        } else if (s.type == COMPOSITION_SOLID) {
            // pixels, width and height stay zero for a solid colour.
            memcpy(sl.color, s.color, sizeof sl.color);
        } else {
            why = "is not for device composition";
        }
        // Logged once while the flag stands, since this runs at every present.
        if (!s.logged) {
            s.logged = true;
            if (why)
                COMPOSER_LOG("layer %lld (type %d) is not drawn: it %s\n", (long long)id, s.type, why);
            else
                COMPOSER_LOG(
                    "layer %lld drawn: type %d, z %d, %dx%d format %#x at (%d,%d)-(%d,%d), blend %d, alpha "
                    "%.2f\n",
                    (long long)id, s.type, s.z, sl.width, sl.height, sl.format, s.frame[0], s.frame[1],
                    s.frame[2], s.frame[3], s.blend, s.alpha);
        }
        if (!why) {
            drawn.push_back(sl);
            drawn_ids.push_back(id);
        }
    }

    mStackKey.clear();
    for (auto &[z, id] : order) {
        const LayerState &s = mLayers[id];
        const Mapped *m = s.shown();
        uint32_t px = 0;
        if (m && m->ints.bytes_per_pixel == 4) {
            // Byte offset of the middle pixel, as a cheap sign of what the buffer holds. For 720 x
            // 1280 with a stride of 720 it is (640 * 720 + 360) * 4 = 1844640.
            uint64_t at =
                ((uint64_t)(m->ints.height / 2) * (uint64_t)m->ints.stride + (uint64_t)(m->ints.width / 2)) *
                4;
            memcpy(&px, m->addr + at, 4);
        }
        mStackKey.push_back({id, s.type, z, s.current, px});
    }
    // The text is a function of these values alone: formatting it at every
    // present cost more than the rest of the scene.
    if (mStackKey != mLastStackKey) {
        mLastStackKey = mStackKey;
        std::string stack;
        for (const StackEntry &e : mStackKey) {
            char entry[96];
            snprintf(entry, sizeof entry, " %lld:%d@%d/slot%d/%08x", (long long)e.id, e.type, e.z, e.slot,
                     e.px);
            if (stack.size() + strlen(entry) > 512) break;
            stack += entry;
        }
        // The text is cut at 512 characters, so keys that differ only beyond the cut give the same
        // line, which is not logged again.
        if (stack != mLastStack) {
            mLastStack = stack;
            COMPOSER_LOG("stack:%s\n", stack.c_str());
        }
    }

    // Drawing here is the fallback, for when there is no layer list or its reader shows no fresh
    // heartbeat.
    if (!publishScene(order, drawn, drawn_ids)) screen_compose(drawn.data(), (int)drawn.size());
}

// The scene is written whether or not someone reads it, so a reader that appears finds a current
// one. The result says if a reader is present; false makes compose() draw the scene itself.
bool Client::publishScene(const std::vector<std::pair<int32_t, int64_t>> &order,
                          const std::vector<screen_layer> &drawn, const std::vector<int64_t> &drawn_ids) {
    layer_file *file = g_layers;
    if (!file) return false;
    tarvel_layer_list *list = &file->mine;
    // Opens the write that layers_end() closes. The loop leaves by continue or break alone; a
    // return in between would leave the list in the middle of a write.
    uint32_t seq = layers_begin(*file);
    uint32_t i = 0;
    size_t j = 0;
    for (auto &[z, id] : order) {
        LayerState &s = mLayers[id];
        const Mapped *m = s.shown();
        bool colour = s.type == COMPOSITION_SOLID;
        if (!colour && !(is_buffer_type(s.type) && m)) continue;
        if (j >= drawn.size()) break;
        // drawn lacks the layers compose() refused, so j moves only on a match. With order 3, 5, 9
        // and 5 refused, drawn_ids is 3, 9: at 5 the next entry is 9, so 5 is passed over and j
        // waits for 9.
        if (drawn_ids[j] != id) continue; // a buffer layer that was not drawable
        const screen_layer &sl = drawn[j++];
        // The order runs from the bottom up, so when the list is full it is the topmost layers
        // that are left out.
        if (i >= TARVEL_LAYERS_MAX) continue;
        tarvel_scene_layer r{};
        r.id = id;
        memcpy(r.frame, s.frame, sizeof r.frame);
        r.blend = s.blend;
        r.alpha = s.alpha;
        memcpy(r.color, s.color, sizeof r.color);
        r.transform = (uint32_t)s.transform;
        r.task = s.task;
        if (colour) {
            list->layers[i++] = r;
            continue;
        }
        const tarvel_buffer_ints &b = m->ints;
        uint32_t trailer_bgra = tarvel_trailer_bgra(m->trailer());
        r.width = b.width, r.height = b.height, r.format = b.format;
        memcpy(r.crop, s.crop, sizeof r.crop);
        r.generation = tarvel_trailer_generation(m->trailer());
        r.bgra = b.bytes_per_pixel == 4 && trailer_bgra != 0;
        r.surface = m->surface;
        r.owner_pid = (uint32_t)tarvel_buffer_owner(tarvel_buffer_id(b));
        bool pixels_bgra = b.format == TARVEL_FMT_BGRA_8888 || trailer_bgra != 0;
        if (id == kClientTarget) {
            // copyClientTarget() copies rows at 4 bytes a pixel, so another size cannot go through
            // it.
            if (b.bytes_per_pixel != 4) continue;
            r.surface = copyClientTarget(*m, pixels_bgra);
            r.copy = 1;
            r.client_target = 1;
            r.generation = (uint32_t)mClientTargets;
            // A surface of 0 means no copy could be made, and the layer is left out of this scene.
            if (r.surface) list->layers[i++] = r;
            continue;
        }
        if (b.bytes_per_pixel == 4) {
            bool surface_bgra = tarvel_surface_is_bgra(b.format, tarvel_buffer_usage(b));
            // The buffer's own surface can be shown only if its declared byte order matches the
            // bytes; otherwise red and blue would be swapped. On a mismatch, or with no surface,
            // control falls through to convert(), as it does for YUV buffers, which skip this
            // block.
            if (pixels_bgra != surface_bgra) {
                if (m->surface && g_order_logged.fetch_add(1) < 5)
                    COMPOSER_LOG(
                        "layer %lld: a %dx%d buffer (usage %#llx) holds %s bytes but its surface says %s: a "
                        "copy is shown\n",
                        (long long)id, b.width, b.height, (unsigned long long)tarvel_buffer_usage(b),
                        pixels_bgra ? "BGRA" : "RGBA", surface_bgra ? "BGRA" : "RGBA");
            } else if (m->surface) {
                list->layers[i++] = r;
                continue;
            }
        }
        r.surface = convert(s, *m, sl);
        r.copy = 1;
        // Read after convert(), which updates it when it makes a new copy.
        r.generation = s.conv_generation;
        if (r.surface) list->layers[i++] = r;
    }
    uint32_t even = layers_end(*file, seq, i);

    // Buffers that left the scene go back to their apps while the reader may
    // still draw the previous one: counted for the statistics.
    uint32_t now_ids[TARVEL_LAYERS_MAX], nnow = 0;
    for (uint32_t k = 0; k < i; k++)
        if (list->layers[k].surface) now_ids[nnow++] = list->layers[k].surface;
    uint64_t left = 0;
    // Counts surfaces of the previous scene that are absent from this one.
    for (uint32_t id : mLastSurfaces) left += std::find(now_ids, now_ids + nnow, id) == now_ids + nnow;
    uint32_t taken, done;
    layers_reader_words(*file, &taken, &done);
    mStatScenes++;
    // Differing words mean the reader has taken a scene and not finished it. mLastSeq is updated
    // only further down, so here it still names the previous scene.
    if (taken != done) {
        mStatDrawing++;
        if (taken == mLastSeq && left) mStatRaces++, mStatLeft += left;
    }
    if (mStatScenes % 600 == 0)
        COMPOSER_LOG(
            "release race: %ld scenes; the Mac side was drawing at %ld of them; %ld times it was drawing the "
            "previous scene while %ld of its buffers went back to their apps\n",
            (long)mStatScenes, (long)mStatDrawing, (long)mStatRaces, (long)mStatLeft);
    mLastSurfaces.assign(now_ids, now_ids + nnow);
    mLastSeq = even;

    bool present = tarvel_heartbeat_fresh(layers_heartbeat(*file), tarvel_realtime_ns());
    if (present != mMacPresent)
        COMPOSER_LOG("%s\n", present ? "the Mac side shows the layers: no composing here"
                                     : "nobody reads the layer list: composing into the frame buffer");
    mMacPresent = present;
    return present;
}

// Three copies take turns, so the one written now is not the one published in either of the last
// two scenes, which the reader may still be drawing.
uint32_t Client::copyClientTarget(const Mapped &target, bool bgra) {
    uint32_t fmt = bgra ? TARVEL_SURF_BGRA : TARVEL_SURF_RGBA;
    Copy &c = mTargetCopies[mTargetIndex];
    const tarvel_buffer_ints &b = target.ints;
    // The format is part of the test because a surface's byte order is fixed when it is made.
    if (!(c.map && c.width == b.width && c.height == b.height && c.format == fmt)) {
        tarvel_copy_release(c);
        if (!tarvel_copy_surface(c, b.width, b.height, fmt)) {
            if (g_no_copy_logged.fetch_add(1) < 10)
                COMPOSER_LOG("no IOSurface for a copy of the client target (%dx%d)\n", b.width, b.height);
            // The index has not moved, so the next present tries the same slot again.
            return 0;
        }
        COMPOSER_LOG("client target copy %d: IOSurface %u, %dx%d %s\n", mTargetIndex, c.surface, b.width,
                     b.height, bgra ? "BGRA" : "RGBA");
    }
    // Wipes just what this copy received last time, so old pixels outside the new box do not
    // remain and the whole surface need not be cleared. A new copy has an empty box, and nothing
    // is done.
    for (int32_t y = c.box[1]; y < c.box[3]; y++)
        memset(c.map + ((size_t)y * (size_t)c.row + (size_t)c.box[0]) * 4, 0,
               (size_t)(c.box[2] - c.box[0]) * 4);
    memset(c.box, 0, sizeof c.box);
    int32_t w = std::min(c.width, b.width), h = std::min(c.height, b.height);
    // Clamped to both sizes, with right and bottom never below left and top, so an inverted box
    // becomes empty. A box (0,100)-(720,300) copies 200 rows of 2880 bytes.
    int32_t l = std::min(mClientBox[0], w), t = std::min(mClientBox[1], h);
    int32_t r = std::max(std::min(mClientBox[2], w), l), btm = std::max(std::min(mClientBox[3], h), t);
    // Rows are copied one by one because c.row and the buffer's stride, both in pixels, can
    // differ.
    for (int32_t y = t; y < btm; y++)
        memcpy(c.map + ((size_t)y * (size_t)c.row + (size_t)l) * 4,
               target.addr + ((size_t)y * (size_t)b.stride + (size_t)l) * 4, (size_t)(r - l) * 4);
    c.box[0] = l, c.box[1] = t, c.box[2] = r, c.box[3] = btm;
    uint32_t id = c.surface;
    mTargetIndex = (mTargetIndex + 1) % 3;
    return id;
}

// Gives the surface id of an RGBA copy, or 0 on failure. The copy is reused while buffer id and
// generation stay the same, so an unchanged layer costs no conversion at later presents.
uint32_t Client::convert(LayerState &s, const Mapped &buffer, const screen_layer &layer) {
    uint64_t id = tarvel_buffer_id(buffer.ints);
    uint32_t gen = tarvel_trailer_generation(buffer.trailer());
    if (s.conv_ok && s.conv_buffer == id && s.conv_generation == gen) return s.conv_surface;
    // Two copies alternate, so new pixels do not go into the one last published, which the reader
    // may still be drawing.
    Copy &c = s.converted[s.next_converted];
    int32_t w = buffer.ints.width, h = buffer.ints.height;
    // Format is not compared, as copies made here are always RGBA.
    if (!(c.map && c.width == w && c.height == h)) {
        tarvel_copy_release(c);
        if (!tarvel_copy_surface(c, w, h, TARVEL_SURF_RGBA)) {
            // Makes the next present try again instead of returning the id of a copy that is gone.
            s.conv_ok = false;
            if (g_no_copy_logged.fetch_add(1) < 10)
                COMPOSER_LOG("no IOSurface for a copy of a %dx%d buffer\n", w, h);
            return 0;
        }
        if (g_copies_logged.fetch_add(1) < 3)
            COMPOSER_LOG("layer copies: IOSurface %u for a %dx%d buffer of format %#x\n", c.surface, w, h,
                         buffer.ints.format);
    }
    // Uses the byte order and crop compose() put into the layer, and c.row as the row length in
    // pixels.
    screen_convert(layer, c.map, c.row);
    s.conv_ok = true;
    s.conv_buffer = id;
    s.conv_generation = gen;
    s.conv_surface = c.surface;
    s.next_converted ^= 1;
    return s.conv_surface;
}
