#include "display/tick/LayerStep.h"

#include "display/app/channels.h"
#include "display/app/globals.h"
#include "display/app/log.h"
#include "display/scene/Scene.h"
#include "display/windows/WindowManager.h"

namespace {

// After a new scene: lets held input go once the front task's layer is on
// top.
void held_input_check(const Scene &scene, const SceneInput &in) {
    double now = media_time();
    if (!input_held() || g_front_task < 0 || !(now + 0.02 < g_hold_until)) return;
    const SceneTask *front = nullptr;
    for (const SceneTask &t : in.tasks)
        if (t.task == g_front_task) {
            front = &t;
            break;
        }
    if (!front) return;
    int last = scene.topTaskPid(in);
    if (last < 0 || !front->pids.contains(last)) return;
    dlog("task %d in front after %.0f ms: the input that waited goes\n", g_front_task,
         (now - g_front_at) * 1000);
    hold_input_until(now + 0.02);
}

} // namespace

void layer_step(Scene &scene, WindowManager &windows) {
    scene.beat();
    if (!scene.take()) return;
    SceneInput in = windows.sceneInput();
    in.android_front = g_android_front;
    held_input_check(scene, in);
    SceneResult r = scene.build(in);
    if (r.tagged) g_task_input = true;
    windows.showScene(r);
    scene.writeHoldDeadlines();
}
