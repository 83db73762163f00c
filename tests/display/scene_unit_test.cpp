// The scene as data, without a screen: a layer list written as the composer
// writes it, read by the display's Scene, and the trees and the facts about
// the frame that come back.
#include "drig.h"

#include "display/scene/Scene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr int W = 400, H = 800;

struct Rig {
    std::string path = drig::scratch("scene-unit") + "/screen.layers";
    drig::LayerList list{path, W, H};
    drig::Surface app = drig::make_surface(40, 40), bar = drig::make_surface(40, 4),
                  other = drig::make_surface(8, 8);
    Scene scene;

    explicit Rig(bool keep_caption) : scene(keep_caption) { scene.mapWait(QString::fromStdString(path)); }
    ~Rig() {
        for (drig::Surface *s : {&app, &bar, &other}) s->release();
    }
    tarvel_scene_layer owned(tarvel_scene_layer r, int pid, int task = 0) {
        r.owner_pid = pid;
        r.task = task;
        return r;
    }
    // A task at (0,100) 400x700, drawn by pid 10.
    static SceneInput one_task() {
        SceneInput in;
        in.tasks.push_back({5, QRectF(0, 100, W, 700), 0, {10}});
        return in;
    }
};

const TaskTree *tree_of(const SceneResult &r, int task) {
    for (const TaskTree &t : r.tasks)
        if (t.task == task) return &t;
    return nullptr;
}

TEST(SceneData, TheWholeDisplayIsOneTreeOfEveryRecord) {
    Rig rig(false);
    EXPECT_EQ(rig.scene.width(), W);
    EXPECT_EQ(rig.scene.height(), H);
    rig.list.publish(
        {drig::color_layer(1, Qt::red, 0, 0, W, H), drig::buffer_layer(2, rig.app, 10, 20, 50, 60)});
    ASSERT_TRUE(rig.scene.take());
    EXPECT_FALSE(rig.scene.take()) << "the same sequence twice";
    SceneInput in;
    in.whole = true;
    SceneResult r = rig.scene.build(in);
    EXPECT_TRUE(r.tasks.empty());
    const std::vector<std::shared_ptr<Layer>> &l = rig.scene.root()->sublayers;
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]->background, QColor(Qt::red));
    EXPECT_EQ(l[1]->position, QPointF(10, 20));
    EXPECT_EQ(l[1]->bounds, QSizeF(40, 40));
    EXPECT_TRUE(l[1]->contents);
    EXPECT_EQ(rig.scene.count(), 2u);
    EXPECT_EQ(rig.scene.missing(), 0u);
}

// Each record goes to the task that owns it, placed in the task's picture;
// Android's caption bar (another process's surface at the task's top) is cut
// off, unless the caption is kept.
TEST(SceneData, TasksOwnTheirRecordsAndLoseTheirCaptionBar) {
    const struct {
        const char *name;
        bool keep;
        int caption;
        QRectF area;
    } cases[] = {
        {"cut", false, 30, QRectF(0, 130, W, 670)},
        {"kept", true, 0, QRectF(0, 100, W, 700)},
    };
    for (const auto &c : cases) {
        Rig rig(c.keep);
        rig.list.publish({
            rig.owned(drig::buffer_layer(1, rig.app, 0, 130, W, 800), 10),
            rig.owned(drig::buffer_layer(2, rig.bar, 0, 100, W, 130), 99),
            drig::color_layer(3, Qt::blue, 0, 130, W, 800),
            rig.owned(drig::buffer_layer(4, rig.other, 0, 0, W, 40), 99),
        });
        ASSERT_TRUE(rig.scene.take()) << c.name;
        SceneInput in = Rig::one_task();
        EXPECT_EQ(rig.scene.topTaskPid(in), 10) << c.name;
        SceneResult r = rig.scene.build(in);
        const TaskTree *t = tree_of(r, 5);
        ASSERT_TRUE(t) << c.name;
        EXPECT_FALSE(r.tagged) << c.name;
        EXPECT_EQ(t->bar, 30) << c.name;
        EXPECT_EQ(t->caption, c.caption) << c.name;
        EXPECT_EQ(t->area, c.area) << c.name;
        // The app's own surface and the colour over it; not the bar, not the
        // other process's surface outside the task.
        ASSERT_EQ(t->layers.size(), 2u) << c.name;
        EXPECT_EQ(t->owned, 2) << c.name;
        EXPECT_EQ(t->layers[0]->position, QPointF(0, 130) - t->origin) << c.name;
        EXPECT_EQ(t->layers[1]->background, QColor(Qt::blue)) << c.name;
        EXPECT_TRUE(t->large) << c.name;
        EXPECT_TRUE(rig.scene.root()->sublayers.empty()) << c.name << ": no window shows the whole display";
    }
}

// A record tagged with its task goes to that task whoever draws it; the
// topmost surface that one of the tasks' processes draws names the process
// in front.
TEST(SceneData, ATaskTagDecidesTheOwner) {
    Rig rig(false);
    rig.list.publish({
        rig.owned(drig::buffer_layer(1, rig.app, 0, 100, W, 800), 10),
        rig.owned(drig::buffer_layer(2, rig.other, 300, 700, 310, 710), 20),
        rig.owned(drig::buffer_layer(3, rig.other, 100, 300, 200, 400), 77, 6),
        rig.owned(drig::buffer_layer(4, rig.other, 100, 300, 200, 400), 77, 5),
    });
    ASSERT_TRUE(rig.scene.take());
    SceneInput in = Rig::one_task();
    in.tasks.push_back({6, QRectF(0, 0, W, H), 0, {20}});
    EXPECT_EQ(rig.scene.topTaskPid(in), 20) << "pid 77 is no task's";
    SceneResult r = rig.scene.build(in);
    EXPECT_TRUE(r.tagged);
    ASSERT_EQ(r.tasks.size(), 2u);
    const TaskTree *five = tree_of(r, 5), *six = tree_of(r, 6);
    ASSERT_TRUE(five && six);
    ASSERT_EQ(five->layers.size(), 2u);
    EXPECT_EQ(five->layers[1]->position, QPointF(100, 200));
    EXPECT_EQ(six->layers.size(), 2u);
    EXPECT_FALSE(six->large) << "an eighth of the task's height is no picture of it";
}

// The guest writes the list's header: a display size no composer makes is
// not taken (it would size every window and the frame buffer), and the
// list is taken once its header says a size that is.
TEST(SceneData, ADisplaySizeOutsideTheComposersIsNotTaken) {
    const struct {
        uint32_t w, h;
    } cases[] = {{0, 800}, {400, 0}, {63, 800}, {8193, 800}, {0xffffffffu, 0xffffffffu}, {400, 0x80000000u}};
    for (const auto &c : cases) {
        std::string path = drig::scratch("scene-size") + "/screen.layers";
        drig::LayerList list(path, W, H);
        list.raw()->width = c.w;
        list.raw()->height = c.h;
        Scene scene(false);
        std::atomic<bool> taken{false};
        std::thread t([&] {
            scene.mapWait(QString::fromStdString(path));
            taken = true;
        });
        // Longer than a retry of the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        EXPECT_FALSE(taken) << c.w << "x" << c.h;
        list.raw()->width = W;
        list.raw()->height = H;
        t.join();
        EXPECT_EQ(scene.width(), W) << c.w << "x" << c.h;
        EXPECT_EQ(scene.height(), H) << c.w << "x" << c.h;
    }
}

} // namespace
