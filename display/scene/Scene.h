// The layer list reader and the layer trees. The composer publishes every
// frame of the Android display in the layer list; on every tick the reader
// writes its heartbeat, takes a consistent copy under the sequence word, and
// turns the records into layer trees: one per task window, or one for the
// whole display. It also tells the guest which buffers the Mac shows, through
// the hold deadline in each buffer's trailer.
#pragma once
#include "common/screen_layers.h"
#include "display/scene/Layer.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

class SceneSurface;

extern tarvel_layer_list *g_scene; // the mapped layer list
extern tarvel_layer_list g_copy;   // the last consistent copy
extern uint32_t g_last_seq;
extern uint64_t g_frames;
extern uint64_t g_missing;
// The whole-display tree's root.
extern std::shared_ptr<Layer> g_root;

using LayerKey = std::pair<int, int64_t>; // tree's task, layer id
using UsedKeys = std::set<LayerKey>;

// Maps the layer list, waiting (every 200 ms, one log line) until the file
// is at least 7216 bytes long and begins with "TALS"; then takes the display
// size and makes the whole-display root.
void scene_map_wait(const QString &path);
void scene_beat();
// Up to 50 tries for a new complete scene into g_copy; true when one came.
bool scene_take();
// The window mode's layer step: heartbeat, copy, trees, hold deadlines.
void layer_step();
void apply_whole(UsedKeys &used);
void forget_unused(const UsedKeys &used);
// Forgets the surfaces shown in the scene being built (the frame buffer
// mode shows no buffer to the guest's driver).
void forget_shown_now();
void write_hold_deadlines();
std::shared_ptr<SceneSurface> surface(uint32_t id);
uint8_t *shared_page(uint32_t id);
size_t surfaces_held();
// Records in use in the copy (at most 64).
uint32_t copy_count();
