// The layer list reader and the layer trees. The composer publishes every
// frame of the Android display in the layer list; on every tick the reader
// writes its heartbeat, takes a consistent copy under the sequence word, and
// turns the records into layer trees: one per task window, or one for the
// whole display. It also tells the guest which buffers the Mac shows, through
// the hold deadline in each buffer's trailer. The trees are data: whoever
// shows them takes them from the result of a build.
#pragma once
#include "common/screen_layers.h"
#include "display/scene/GuestMapping.h"
#include "display/scene/Layer.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

class SceneSurface;

// A task window as the trees are built for it.
struct SceneTask {
    int task;
    QRectF area; // the task's bounds less the caption cut off its top
    int caption; // pixels of Android's caption bar cut off the top
    QList<int> pids;
};

struct SceneInput {
    bool whole = false; // a window shows the whole display
    std::vector<SceneTask> tasks;
    int android_front = -1; // Android's front task: it wins a record that two tasks could own
};

// One task's tree from a new scene.
struct TaskTree {
    int task;
    int bar = 0;     // Android's caption bar found at the task's top
    int caption = 0; // pixels to cut off the top from now on
    QRectF area;     // the area with that cut
    QPointF origin;  // where the task's picture lies on the display
    std::vector<std::shared_ptr<Layer>> layers;
    int owned = 0;      // records of the task, the client target's not counted
    bool large = false; // one of them shows at least half the task's height
};

struct SceneResult {
    std::vector<TaskTree> tasks; // in the order of the input's
    bool tagged = false;         // a record carries a task tag
};

class Scene {
  public:
    explicit Scene(bool keep_caption);
    ~Scene();
    Scene(const Scene &) = delete;
    Scene &operator=(const Scene &) = delete;

    // Maps the layer list, waiting (every 200 ms, one log line) until the
    // file is at least 7216 bytes long and begins with "TALS"; then takes the
    // display size and makes the whole-display root.
    void mapWait(const QString &path);
    int width() const { return width_; }
    int height() const { return height_; }
    // The whole-display tree's root.
    const std::shared_ptr<Layer> &root() const { return root_; }

    void beat();
    // Up to 50 tries for a new complete scene into the copy; true when one
    // came. A layer list that was cut short while mapped gives no scene (one
    // log line) until it is whole again, with the same display size: then it
    // is mapped anew.
    bool take();
    // The reader took the copy of the last sequence, and is done with it.
    void tellTaken();
    void tellDone();
    // The copy and its records in use (at most 64).
    const tarvel_layer_list &copy() const { return copy_; }
    uint32_t count() const;
    uint64_t missing() const { return missing_; }
    size_t surfacesHeld() const { return surfaces_.size(); }

    // The owner of the topmost surface record that one of the tasks draws,
    // -1 when there is none.
    int topTaskPid(const SceneInput &in) const;
    // The window mode's trees from the copy: the whole display's, when a
    // window shows it, and one per task.
    SceneResult build(const SceneInput &in);
    // The frame buffer mode's tree of the whole display; it shows no buffer
    // to the guest's driver.
    void buildWhole();
    // Tells each buffer's trailer whether the Mac shows it, after a build.
    void writeHoldDeadlines();

  private:
    using LayerKey = std::pair<int, int64_t>; // tree's task, layer id
    using UsedKeys = std::set<LayerKey>;

    std::shared_ptr<Layer> layerFor(int task, const tarvel_scene_layer &r, UsedKeys &used, double ox,
                                    double oy);
    void applyWhole(UsedKeys &used);
    void taskTrees(const SceneInput &in, SceneResult &out, UsedKeys &used);
    void forgetUnused(const UsedKeys &used);
    // A record whose surface cannot be found, told once per surface id.
    void reportMissing(const tarvel_scene_layer &r);
    std::shared_ptr<SceneSurface> surface(uint32_t id);
    uint8_t *sharedPage(uint32_t id);

    // One try at mapping the whole layer list; false (and nothing mapped)
    // when it is not there, short, not begun or of a refused display size.
    bool mapWhole(bool *refused);
    // The list was cut under the mapping: it goes, until it is whole again.
    void lost();

    const bool keep_caption_;
    QString path_;
    GuestMapping map_;
    tarvel_layer_list *list_ = nullptr; // the mapped layer list; none while it is cut
    double retry_at_ = 0;               // when a cut list is looked for again
    tarvel_layer_list copy_;            // the last consistent copy
    tarvel_layer_list incoming_;        // a copy being taken
    uint32_t last_seq_ = 1;
    uint64_t frames_ = 0;
    uint64_t missing_ = 0;
    int width_ = 0, height_ = 0;
    std::shared_ptr<Layer> root_;
    std::map<LayerKey, std::shared_ptr<Layer>> layers_;
    std::map<LayerKey, uint32_t> gens_;
    std::map<uint32_t, std::shared_ptr<SceneSurface>> surfaces_;
    std::map<uint32_t, uint64_t> last_used_;
    std::set<uint32_t> shown_now_, shown_before_;
    std::set<uint32_t> told_missing_;
};
