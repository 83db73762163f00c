// The Khronos declarations behind the entry point table (gl_entries.inc):
// OpenGL ES 1.1 to 3.2 with their extensions, and EGL. The ES 2/3 extension
// header comes first: the two extension headers share some extensions, and
// only the second one's block of each is skipped.
#pragma once
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <GLES/gl.h>
#include <GLES/glext.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>
