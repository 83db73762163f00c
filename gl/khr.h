// The Khronos EGL and OpenGL ES prototypes that the drivers export: every
// function declared here is exported with default visibility, everything
// else of a driver stays hidden.
#pragma once
#define EGL_EGLEXT_PROTOTYPES 1
#define GL_GLEXT_PROTOTYPES 1
#pragma GCC visibility push(default)
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#pragma GCC visibility pop
