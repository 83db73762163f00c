// Shaders and strings: shaders that sample external textures are rewritten
// for the one-layer 2D arrays that serve them, uniform types are answered as
// the source declared them, and the extension list is filtered.
#include "gl/gl_bridge/bridge.h"
#include "gl/gl_bridge/shader_text.h"
#include "gl/report.h"

#include <cstdlib>
#include <cstring>

namespace {

long g_convert_lines, g_link_lines;

enum { MAX_EXTS = 500 };
// Two places beyond the limit are kept for the external-image names added at the end. The host's
// names are stored as its own pointers, not as copies.
const char *g_exts[MAX_EXTS + 2];
char *g_ext_string;
int g_next = -1;  // the count, -1 until built

// Builds the list once, from the context current at that time. The count is tested again under the
// lock because two threads may both have seen -1 before either got here.
void exts_init() {
    pthread_mutex_lock(&g_lock);
    if (g_next < 0) {
        GLint n = 0;
        TARVEL_HOST(glGetIntegerv)(GL_NUM_EXTENSIONS, &n);
        int count = 0;
        for (GLint i = 0; i < n && count < MAX_EXTS; i++) {
            auto name = reinterpret_cast<const char *>(TARVEL_HOST(glGetStringi)(GL_EXTENSIONS, i));
            if (name && tarvel_ext_shown(name)) g_exts[count++] = name;
        }
        g_exts[count++] = "GL_OES_EGL_image_external";
        g_exts[count++] = "GL_OES_EGL_image_external_essl3";
        // One byte for the null, then each name and a space: "a" and "bc" need 1 + 2 + 3 = 6
        // bytes.
        size_t len = 1;
        for (int i = 0; i < count; i++) len += strlen(g_exts[i]) + 1;
        g_ext_string = static_cast<char *>(malloc(len));
        if (g_ext_string) {
            char *p = g_ext_string;
            for (int i = 0; i < count; i++) {
                size_t l = strlen(g_exts[i]);
                memcpy(p, g_exts[i], l);
                p[l] = ' ';
                p += l + 1;
            }
            *p = 0;
        }
        // Stored last and with release order: a thread that reads a count of 0 or more without the
        // lock also sees the finished array and string.
        __atomic_store_n(&g_next, count, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_lock);
}

// A shader's source as the host holds it (malloc'd; empty when it has none).
char *source_of(GLuint shader) {
    // The length the host reports includes the terminating null, and is 0 for a shader without
    // source.
    GLint len = 0;
    TARVEL_HOST(glGetShaderiv)(shader, GL_SHADER_SOURCE_LENGTH, &len);
    if (len < 0) len = 0;
    char *s = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!s) return nullptr;
    GLsizei got = 0;
    if (len > 0) TARVEL_HOST(glGetShaderSource)(shader, len + 1, &got, s);
    // Ends the text at the length returned, or at len when that is out of range; both lie inside
    // the len + 1 bytes allocated.
    s[got >= 0 && got < len ? got : len] = 0;
    return s;
}

int attached(GLuint program, GLuint shaders[8]) {
    GLsizei n = 0;
    TARVEL_HOST(glGetAttachedShaders)(program, 8, &n, shaders);
    // Keeps the count within the caller's array of eight.
    return n < 0 ? 0 : n > 8 ? 8 : n;
}

bool is_fragment(GLuint shader) {
    GLint type = 0;
    TARVEL_HOST(glGetShaderiv)(shader, GL_SHADER_TYPE, &type);
    return type == GL_FRAGMENT_SHADER;
}

// Whether a uniform of the program was declared as a samplerExternalOES; an
// array uniform is matched by its name up to the "[".
bool declared_external(GLuint program, const char *name) {
    // For "tex[0]" this is 3, so the declaration of "tex" matches.
    size_t len = strcspn(name, "[");
    GLuint shaders[8];
    int n = attached(program, shaders);
    for (int i = 0; i < n; i++) {
        // The host holds the rewritten source, but its declarations still say samplerExternalOES,
        // since the prologue replaces that word by macro. That is what makes this search work.
        char *src = source_of(shaders[i]);
        bool yes = src && tarvel_essl_declares_external(src, name, len);
        free(src);
        if (yes) return true;
    }
    return false;
}

}  // namespace

int tarvel_gl_exts_count() {
    if (__atomic_load_n(&g_next, __ATOMIC_ACQUIRE) < 0) exts_init();
    return g_next;
}

void glShaderSource(GLuint shader, GLsizei count, const GLchar *const *strings, const GLint *lengths) {
    strings = tarvel_gp(strings);
    lengths = tarvel_gp(lengths);
    // Nothing to join: the host deals with the call and its error.
    if (count < 1) {
        TARVEL_HOST(glShaderSource)(shader, count, strings, lengths);
        return;
    }
    size_t total = 0;
    for (GLsizei i = 0; i < count; i++) {
        const char *s = tarvel_gp(strings[i]);
        // A null lengths array or a negative length means a null-terminated string. The copy below
        // must use the same rule, or it would overrun the total counted here.
        total += !s ? 0 : lengths && lengths[i] >= 0 ? static_cast<size_t>(lengths[i]) : strlen(s);
    }
    char *text = static_cast<char *>(malloc(total + 1));
    if (!text) return;
    char *p = text;
    for (GLsizei i = 0; i < count; i++) {
        const char *s = tarvel_gp(strings[i]);
        size_t l = !s ? 0 : lengths && lengths[i] >= 0 ? static_cast<size_t>(lengths[i]) : strlen(s);
        memcpy(p, s, l);
        p += l;
    }
    *p = 0;
    // Conversion comes first because it writes the #version line behind which the prologue
    // belongs. It keeps the word samplerExternalOES, so the next test holds for its result too. If
    // an allocation fails in either step, the text goes on as it was.
    if (strstr(text, "samplerExternalOES") && !tarvel_essl_is_3(text)) {
        char *t = tarvel_essl1_to_3(text, is_fragment(shader));
        if (t) {
            free(text);
            text = t;
            if (tarvel_report_due(g_convert_lines, 5))
                TARVEL_ANGLE_SAY("a GLSL ES 1.00 shader with samplerExternalOES: made GLSL ES 3.00");
        }
    }
    if (strstr(text, "samplerExternalOES")) {
        char *t = tarvel_essl_with_prologue(text);
        if (t) {
            free(text);
            text = t;
        }
    }
    const GLchar *one = text;
    // The joined text is one null-terminated string, so no lengths are passed.
    TARVEL_HOST(glShaderSource)(shader, 1, &one, nullptr);
    free(text);
}

void glLinkProgram(GLuint program) {
    GLuint shaders[8];
    int n = attached(program, shaders);
    bool converted = false;
    // One converted shader is enough to decide, so the search stops there.
    for (int i = 0; i < n && !converted; i++) {
        char *src = source_of(shaders[i]);
        converted = src && strstr(src, TARVEL_ESSL_MARKER);
        free(src);
    }
    // A converted shader links only with GLSL ES 3.00 partners: convert the
    // others of 1.00 too.
    for (int i = 0; converted && i < n; i++) {
        char *src = source_of(shaders[i]);
        // Converted shaders name version 300 and are passed over, as are the app's own 3.x
        // shaders.
        if (src && !tarvel_essl_is_3(src)) {
            bool frag = is_fragment(shaders[i]);
            char *t = tarvel_essl1_to_3(src, frag);
            if (t) {
                const GLchar *one = t;
                TARVEL_HOST(glShaderSource)(shaders[i], 1, &one, nullptr);
                // Linking uses the compiled shader, not its source, so a replaced source must be
                // compiled again first. A failure here then shows in the link.
                TARVEL_HOST(glCompileShader)(shaders[i]);
                GLint ok = 0;
                TARVEL_HOST(glGetShaderiv)(shaders[i], GL_COMPILE_STATUS, &ok);
                if (tarvel_report_due(g_link_lines, 5))
                    TARVEL_ANGLE_SAY("program %u: its GLSL ES 1.00 %s shader made 3.00 too (%s)", program,
                                     frag ? "fragment" : "vertex", ok ? "compiled" : "did not compile");
                free(t);
            }
        }
        free(src);
    }
    TARVEL_HOST(glLinkProgram)(program);
}

void glGetActiveUniform(GLuint program, GLuint index, GLsizei size, GLsizei *length, GLint *count, GLenum *type,
                        GLchar *name) {
    length = tarvel_gp(length), count = tarvel_gp(count), type = tarvel_gp(type), name = tarvel_gp(name);
    TARVEL_HOST(glGetActiveUniform)(program, index, size, length, count, type, name);
    // The host knows the uniform as an array sampler. The app gets back the type it declared, and
    // a true 2D array keeps its own; the name is needed to tell them apart.
    if (type && name && size > 0 && *type == GL_SAMPLER_2D_ARRAY && declared_external(program, name))
        *type = GL_SAMPLER_EXTERNAL_OES;
}

void glGetActiveUniformsiv(GLuint program, GLsizei count, const GLuint *indices, GLenum pname, GLint *values) {
    indices = tarvel_gp(indices), values = tarvel_gp(values);
    TARVEL_HOST(glGetActiveUniformsiv)(program, count, indices, pname, values);
    if (pname != GL_UNIFORM_TYPE || !indices || !values) return;
    for (GLsizei i = 0; i < count; i++) {
        if (values[i] != GL_SAMPLER_2D_ARRAY) continue;
        // This query returns types without names, so the name is fetched for each array sampler.
        char name[256] = {};
        GLsizei len = 0;
        GLint n = 0;
        GLenum type = 0;
        TARVEL_HOST(glGetActiveUniform)(program, indices[i], sizeof name, &len, &n, &type, name);
        if (declared_external(program, name)) values[i] = GL_SAMPLER_EXTERNAL_OES;
    }
}

const GLubyte *glGetString(GLenum name) {
    if (name != GL_EXTENSIONS) return TARVEL_HOST(glGetString)(name);
    // Called for its effect: it makes sure the string has been built. The string is null if its
    // allocation failed.
    tarvel_gl_exts_count();
    return reinterpret_cast<const GLubyte *>(g_ext_string);
}

const GLubyte *glGetStringi(GLenum name, GLuint index) {
    if (name != GL_EXTENSIONS) return TARVEL_HOST(glGetStringi)(name, index);
    int n = tarvel_gl_exts_count();
    // Uses the same filtered list as the count, so indices below that count have a name; others
    // give null.
    return index < static_cast<GLuint>(n) ? reinterpret_cast<const GLubyte *>(g_exts[index]) : nullptr;
}
