// The entry point table (gl_entries.inc) as data, for the programs that
// generate code from it at build time: each entry's return type, name,
// parameter list, argument list and origins as texts, the parameters split
// into type and name, and each parameter's class under the calling
// conventions (what the runner's adapters and the driver's forwarders care
// about). A type the classes do not know stops a generator instead of being
// guessed.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

enum tarvel_gl_list { TARVEL_GL_EXPORT, TARVEL_GL_LOOKUP, TARVEL_GL_EGL };

struct tarvel_gl_entry {
    const char *ret, *name, *params, *args, *origins;
    tarvel_gl_list list;
};

inline constexpr tarvel_gl_entry tarvel_gl_entries[] = {
#define TARVEL_GL(ret, name, params, args, origins) {#ret, #name, #params, #args, origins, TARVEL_GL_EXPORT},
#define TARVEL_GL_HOST(ret, name, params, args, origins)                                                     \
    {#ret, #name, #params, #args, origins, TARVEL_GL_LOOKUP},
#define TARVEL_EGL(ret, name, params, args, origins) {#ret, #name, #params, #args, origins, TARVEL_GL_EGL},
#include "common/gl/gl_entries.inc"
};
inline constexpr size_t tarvel_gl_count = sizeof tarvel_gl_entries / sizeof tarvel_gl_entries[0];

// How a parameter travels: in an integer register or stack slot (32 or 64
// bits wide, or a narrow type the callee expects extended), or in a vector
// register (floating point). Handles are pointer-sized opaque values (GLsync,
// EGL objects): unlike pointers they never name guest memory.
enum tarvel_gl_class {
    GLC_INT32,
    GLC_INT64,
    GLC_POINTER,
    GLC_HANDLE,
    GLC_BOOL8,
    GLC_UBYTE8,
    GLC_SHORT16,
    GLC_FLOAT,
    GLC_UNKNOWN
};

struct tarvel_gl_param {
    std::string type, name;
    tarvel_gl_class cls;
};

inline tarvel_gl_class tarvel_gl_classify(const std::string &type) {
    if (type.find('*') != std::string::npos) return GLC_POINTER;
    static const char *const handle[] = {"GLsync",     "GLeglImageOES",  "GLeglClientBufferEXT",
                                         "EGLDisplay", "EGLConfig",      "EGLContext",
                                         "EGLSurface", "EGLClientBuffer"};
    static const char *const i32[] = {"GLenum",  "GLint",    "GLuint", "GLsizei", "GLbitfield",
                                      "GLfixed", "GLclampx", "EGLint", "EGLenum", "EGLBoolean"};
    static const char *const i64[] = {"GLint64",    "GLuint64",   "GLintptr",
                                      "GLsizeiptr", "GLint64EXT", "GLuint64EXT"};
    if (type == "GLDEBUGPROC" || type == "GLDEBUGPROCKHR") return GLC_POINTER;
    for (const char *t : handle)
        if (type == t) return GLC_HANDLE;
    for (const char *t : i32)
        if (type == t) return GLC_INT32;
    for (const char *t : i64)
        if (type == t) return GLC_INT64;
    if (type == "GLboolean") return GLC_BOOL8;
    if (type == "GLubyte") return GLC_UBYTE8;
    if (type == "GLshort") return GLC_SHORT16;
    if (type == "GLfloat" || type == "GLclampf") return GLC_FLOAT;
    return GLC_UNKNOWN;
}

// The parameters of an entry, in order ("(void)" has none).
inline std::vector<tarvel_gl_param> tarvel_gl_params(const tarvel_gl_entry &e) {
    std::vector<tarvel_gl_param> out;
    std::string s(e.params + 1, strlen(e.params) - 2);
    if (s == "void" || s.empty()) return out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        std::string part = s.substr(at, comma - at);
        while (!part.empty() && part.front() == ' ') part.erase(0, 1);
        while (!part.empty() && part.back() == ' ') part.pop_back();
        size_t n = part.find_last_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_");
        std::string type = part.substr(0, n + 1);
        while (!type.empty() && type.back() == ' ') type.pop_back();
        out.push_back({type, part.substr(n + 1), tarvel_gl_classify(type)});
        at = comma + 1;
    }
    return out;
}

// Parameters that take an integer register or stack slot.
inline int tarvel_gl_wide_count(const std::vector<tarvel_gl_param> &ps) {
    int n = 0;
    for (auto &p : ps) n += p.cls != GLC_FLOAT;
    return n;
}
