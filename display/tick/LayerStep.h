// The window mode's layer step, the last of every tick: the heartbeat, a new
// scene, the held input let go once the front task is on top, the trees
// handed to the windows, and the hold deadlines of the buffers shown.
#pragma once

class Scene;
class WindowManager;

void layer_step(Scene &scene, WindowManager &windows);
