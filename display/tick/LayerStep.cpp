/*
 * Runs one pass from the compositor scene to the windows. Without a new scene only the heartbeat
 * is done; otherwise the windows' input is gathered, held input is checked against it, the scene
 * is built and shown, and the hold deadlines are written last.
 */
#include "display/tick/LayerStep.h"

#include "display/app/GuestSender.h"
#include "display/app/log.h"
#include "display/scene/Scene.h"
#include "display/windows/WindowManager.h"

namespace {

// After a new scene: lets held input go once the front task's layer is on
// top.
void held_input_check(GuestSender &sender, const Scene &scene, const SceneInput &in) {
    double now = media_time();
    // Only a hold with more than 20 ms left is cut short: one until 10.50 s, met at 10.00 s, now
    // ends at 10.02 s, and later passes leave it alone.
    if (!sender.inputHeld() || sender.frontTask() < 0 || !(now + 0.02 < sender.holdUntil())) return;
    const SceneTask *front = nullptr;
    for (const SceneTask &t : in.tasks)
        if (t.task == sender.frontTask()) {
            front = &t;
            break;
        }
    if (!front) return;
    int last = scene.topTaskPid(in);
    if (last < 0 || !front->pids.contains(last)) return;
    dlog("task %d in front after %.0f ms: the input that waited goes\n", sender.frontTask(),
         (now - sender.frontAt()) * 1000);
    sender.holdInputUntil(now + 0.02);
}

} // namespace

void layer_step(Scene &scene, WindowManager &windows) {
    scene.beat();
    if (!scene.take()) return;
    SceneInput in = windows.sceneInput();
    in.android_front = windows.sender().androidFront();
    held_input_check(windows.sender(), scene, in);
    SceneResult r = scene.build(in);
    if (r.tagged) windows.sender().setTaskInput();
    windows.showScene(r);
    scene.writeHoldDeadlines();
}
