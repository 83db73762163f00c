/*
 * Rewrites shader sources as plain text, line by line and word by word, without parsing the
 * language. Both rewriters read lines through one cursor, append to a growing buffer and note an
 * offset where declarations may go; the insertion comes last, when the whole text has been seen.
 * The conversion leaves samplerExternalOES in place, and the prologue later turns it into an array
 * sampler by macro. A converted text therefore still needs the prologue, and its declarations can
 * still be found by their original type.
 */
#include "gl/gl_bridge/shader_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The order matters: the overloads come before the #define lines, so their bodies call the real
// built-ins, while the shader text after them calls the overloads. Two-component coordinates on an
// array sampler read layer 0. The leading newline ends a directive line that had none of its own.
const char tarvel_essl_prologue[] =
    "\n"
    "precision mediump sampler2DArray;\n"
    "mediump vec4 tarvel_texture(mediump sampler2D s, highp vec2 c) { return texture(s, c); }\n"
    "mediump vec4 tarvel_texture(mediump sampler2D s, highp vec2 c, highp float b) { return texture(s, c, b); }\n"
    "mediump vec4 tarvel_texture(mediump sampler2DArray s, highp vec2 c) { return texture(s, vec3(c, 0.0)); }\n"
    "mediump vec4 tarvel_texture(mediump sampler2DArray s, highp vec2 c, highp float b) { return texture(s, "
    "vec3(c, 0.0), b); }\n"
    "mediump vec4 tarvel_texture(mediump sampler2DArray s, highp vec3 c) { return texture(s, c); }\n"
    "mediump vec4 tarvel_texture(mediump sampler3D s, highp vec3 c) { return texture(s, c); }\n"
    "mediump vec4 tarvel_texture(mediump samplerCube s, highp vec3 c) { return texture(s, c); }\n"
    "mediump vec4 tarvel_texelFetch(mediump sampler2D s, highp ivec2 c, highp int l) { return texelFetch(s, c, l); }\n"
    "mediump vec4 tarvel_texelFetch(mediump sampler2DArray s, highp ivec2 c, highp int l) { return texelFetch(s, "
    "ivec3(c, 0), l); }\n"
    "mediump vec4 tarvel_texelFetch(mediump sampler2DArray s, highp ivec3 c, highp int l) { return texelFetch(s, c, "
    "l); }\n"
    "#define texture tarvel_texture\n"
    "#define texelFetch tarvel_texelFetch\n"
    "#define samplerExternalOES sampler2DArray\n";
const size_t tarvel_essl_prologue_len = sizeof tarvel_essl_prologue - 1;

namespace {

const char k_header[] = "#version 300 es\n" TARVEL_ESSL_MARKER;

// GLSL ES 1.00 words and what they become in 3.00: reserved words of 3.00
// used as names, and the 1.00 built-ins that 3.00 spells otherwise.
const char *const k_words[][2] = {
    {"texture", "tarvel_u_texture"},
    {"flat", "tarvel_u_flat"},
    {"smooth", "tarvel_u_smooth"},
    {"layout", "tarvel_u_layout"},
    {"centroid", "tarvel_u_centroid"},
    {"uint", "tarvel_u_uint"},
    {"uvec2", "tarvel_u_uvec2"},
    {"uvec3", "tarvel_u_uvec3"},
    {"uvec4", "tarvel_u_uvec4"},
    {"sampler2DArray", "tarvel_u_sampler2DArray"},
    {"texture2D", "texture"},
    {"texture2DProj", "textureProj"},
    {"texture2DLod", "textureLod"},
    {"texture2DProjLod", "textureProjLod"},
    {"textureCube", "texture"},
    {"textureCubeLod", "textureLod"},
    {"texture2DLodEXT", "textureLod"},
    {"texture2DProjLodEXT", "textureProjLod"},
    {"textureCubeLodEXT", "textureLod"},
    {"texture2DGradEXT", "textureGrad"},
    {"texture2DProjGradEXT", "textureProjGrad"},
    {"textureCubeGradEXT", "textureGrad"},
    {"gl_FragColor", "tarvel_FragColor"},
    {"gl_FragData", "tarvel_FragData"},
    {"gl_FragDepthEXT", "gl_FragDepth"},
};

// Extensions of 1.00 that 3.00 has built in: their #extension lines go.
const char *const k_builtin_exts[] = {"GL_OES_standard_derivatives", "GL_EXT_shader_texture_lod",
                                      "GL_EXT_frag_depth", "GL_EXT_draw_buffers"};

// A growing text; a failed allocation leaves it broken (data null) and every
// later append does nothing.
struct text {
    char *data;
    // Both leave out the terminating null, for which every allocation has one byte more than cap.
    size_t len, cap;
    bool ok;
};

text text_new(size_t cap) {
    text t{static_cast<char *>(malloc(cap + 1)), 0, cap, true};
    if (!t.data) t.ok = false;
    return t;
}

void text_put(text &t, const char *s, size_t n) {
    if (!t.ok) return;
    if (t.len + n > t.cap) {
        // Doubles the capacity unless that is too little: at length 90 of 100, adding 20 bytes
        // grows it to 200, and adding 150 grows it to 240.
        size_t cap = t.cap * 2 > t.len + n ? t.cap * 2 : t.len + n;
        char *d = static_cast<char *>(realloc(t.data, cap + 1));
        if (!d) {
            // A failed realloc leaves the old block allocated, so it is freed here.
            free(t.data);
            t = {nullptr, 0, 0, false};
            return;
        }
        t.data = d;
        t.cap = cap;
    }
    memcpy(t.data + t.len, s, n);
    t.len += n;
}

void text_put(text &t, const char *s) { text_put(t, s, strlen(s)); }

// Inserts s at offset at of the text.
void text_insert(text &t, size_t at, const char *s, size_t n) {
    size_t tail = t.len - at;
    // The append also makes room. Putting "XY" at 1 of "abcd" gives "abcdXY", then "abcbcd" once
    // the tail has moved, then "aXYbcd". s must not point into the text itself, because growing
    // may move it.
    text_put(t, s, n);  // grows the text; the bytes are moved into place below
    if (!t.ok) return;
    memmove(t.data + at + n, t.data + at, tail);
    memcpy(t.data + at, s, n);
}

// Hands the buffer over to the caller, who frees it; the text must not be used afterwards.
char *text_done(text &t) {
    if (!t.ok) return nullptr;
    t.data[t.len] = 0;
    return t.data;
}

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One line of a text: [start, end), end past its newline when it has one.
struct line {
    const char *start, *end;
    const char *first;  // after the leading blanks and tabs
};

// Moves p to the start of the next line. A last line without a newline ends at the null, where the
// next call returns false.
bool next_line(const char *&p, line &l) {
    if (!*p) return false;
    l.start = p;
    const char *nl = strchr(p, '\n');
    l.end = nl ? nl + 1 : p + strlen(p);
    l.first = p;
    while (l.first < l.end && (*l.first == ' ' || *l.first == '\t')) l.first++;
    p = l.end;
    return true;
}

bool line_begins(const line &l, const char *word) {
    size_t n = strlen(word);
    return static_cast<size_t>(l.end - l.first) >= n && memcmp(l.first, word, n) == 0;
}

// Compares by length because a line is not null-terminated: strstr would run on into the lines
// below.
bool line_has(const line &l, const char *s) {
    size_t n = strlen(s), len = l.end - l.start;
    for (size_t i = 0; i + n <= len; i++)
        if (memcmp(l.start + i, s, n) == 0) return true;
    return false;
}

}  // namespace

char *tarvel_essl1_to_3(const char *src, bool fragment) {
    // Replacements can more than triple a word ("flat"): the text grows as it must.
    text t = text_new(strlen(src) * 2 + sizeof k_header + 128);
    text_put(t, k_header);
    // Declarations go behind the header unless an #extension line is kept further down.
    size_t insert_at = t.len;
    bool frag_color = false, frag_data = false;
    const char *p = src;
    line l;
    while (next_line(p, l)) {
        // The header already carries the version, and a shader may have just one.
        if (line_begins(l, "#version")) continue;
        if (line_begins(l, "#extension")) {
            bool builtin = false;
            for (const char *e : k_builtin_exts) builtin = builtin || line_has(l, e);
            if (builtin) continue;
            text_put(t, l.start, l.end - l.start);
            // GLSL ES wants #extension lines ahead of other code, so the insertion point moves
            // behind the last one kept.
            insert_at = t.len;
            continue;
        }
        for (const char *q = l.start; q < l.end;) {
            if (!word_char(*q)) {
                const char *r = q;
                while (r < l.end && !word_char(*r)) r++;
                text_put(t, q, r - q);
                q = r;
                continue;
            }
            const char *r = q;
            while (r < l.end && word_char(*r)) r++;
            // Words are compared whole, by length and bytes: "texture2D" is not taken for
            // "texture", and "flatness" stays as it is.
            size_t n = r - q;
            const char *with = nullptr;
            // A varying is an output of the vertex stage and an input of the fragment stage, so
            // its new word depends on the shader's kind.
            if (n == 9 && memcmp(q, "attribute", 9) == 0) with = "in";
            else if (n == 7 && memcmp(q, "varying", 7) == 0) with = fragment ? "in" : "out";
            for (const auto &w : k_words) {
                if (with) break;
                if (strlen(w[0]) == n && memcmp(q, w[0], n) == 0) with = w[1];
            }
            if (with) {
                // An output is declared only if the shader uses it, which is known once all words
                // have been read.
                frag_color = frag_color || strcmp(with, "tarvel_FragColor") == 0;
                frag_data = frag_data || strcmp(with, "tarvel_FragData") == 0;
                text_put(t, with);
            } else {
                text_put(t, q, n);
            }
            q = r;
        }
    }
    if (fragment && t.ok) {
        // The three lines come to 106 characters together, so 160 hold them without truncation.
        char decl[160];
        int n = snprintf(decl, sizeof decl, "%s%sprecision mediump sampler2DArray;\n",
                         frag_color ? "out mediump vec4 tarvel_FragColor;\n" : "",
                         frag_data ? "out mediump vec4 tarvel_FragData[1];\n" : "");
        text_insert(t, insert_at, decl, n);
    }
    return text_done(t);
}

// Works on both the app's own 3.x texts and converted ones. For "#version 300 es" followed by an
// external-image extension line, the second line is dropped and the prologue goes in at offset 16,
// right behind the version line.
char *tarvel_essl_with_prologue(const char *src) {
    text t = text_new(strlen(src) + tarvel_essl_prologue_len + 1);
    size_t at = 0;
    bool anchored = false;  // a kept #version or #extension line was seen
    const char *p = src;
    line l;
    while (next_line(p, l)) {
        if (line_begins(l, "#extension") && line_has(l, "EGL_image_external")) {
            // Without a directive kept so far, the place of the dropped line is remembered; a
            // later kept directive overrides it. With neither, the prologue goes to the start.
            if (!anchored) at = t.len;
            continue;
        }
        text_put(t, l.start, l.end - l.start);
        if (line_begins(l, "#version") || line_begins(l, "#extension")) {
            at = t.len;
            anchored = true;
        }
    }
    if (t.ok) text_insert(t, at, tarvel_essl_prologue, tarvel_essl_prologue_len);
    return text_done(t);
}

bool tarvel_essl_is_3(const char *src) {
    return strstr(src, "#version 300") || strstr(src, "#version 310") || strstr(src, "#version 320");
}

// Looks for the type name, skips blanks and compares the identifier behind it in full, so "tex"
// does not match "tex2".
bool tarvel_essl_declares_external(const char *src, const char *name, size_t len) {
    static const char k_ext[] = "samplerExternalOES";
    for (const char *p = strstr(src, k_ext); p; p = strstr(p + 1, k_ext)) {
        const char *q = p + sizeof k_ext - 1;
        const char *id = q;
        while (*id == ' ' || *id == '\t' || *id == '\n' || *id == '\r') id++;
        // No blank follows, as in "precision mediump samplerExternalOES;" or a longer word: this
        // is no declaration of a name.
        if (id == q) continue;
        const char *e = id;
        while (word_char(*e)) e++;
        if (static_cast<size_t>(e - id) == len && memcmp(id, name, len) == 0) return true;
    }
    return false;
}

// Filters by prefix; names with other prefixes pass unchanged.
bool tarvel_ext_shown(const char *name) {
    return strncmp(name, "GL_ANGLE_", 9) != 0 && strncmp(name, "GL_CHROMIUM_", 12) != 0 &&
           strncmp(name, "GL_WEBGL_", 9) != 0;
}
