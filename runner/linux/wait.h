// Waiting for children: host children and the made-up ones of vforks that
// ended without exec.
#pragma once
#include <cstdint>

// A vfork child that exited with status without exec: records it and
// returns the pid it is known by.
int32_t tarvel_zombie_add(int status);
// In a fork child: the parent's children are not the child's.
void tarvel_wait_forked();
