// Writes the host GL layer's generated sources from the entry point tables:
//   gles_gen.cpp  the GL functions of libGLESv2.dylib, each a call of Mesa's
//                 function that gives the caller back its x18, the plain EGL
//                 functions the same way under internal names, and the name
//                 tables that eglGetProcAddress answers from;
//   egl_gen.cpp   the EGL functions of libEGL.dylib, each passing its call on
//                 to libGLESv2.dylib.
// A GL name is exported only when Mesa (llvmpipe, OpenGL ES 1.1 and 3.2) has
// it: it is core in some OpenGL ES version, its extension is one Mesa
// advertises, or it is an ANGLE name whose core function Mesa has. Mesa's own
// eglGetProcAddress cannot tell: it answers a dispatch stub for any name.
#include "common/gl/gl_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The extensions llvmpipe advertises in OpenGL ES 3.2 and 1.1 contexts (Mesa
// 22.3.6); the layer's tests hold this list against Mesa's own answers.
const char *const k_mesa_extensions[] = {
    "GL_ANDROID_extension_pack_es31a",
    "GL_ANGLE_pack_reverse_row_order",
    "GL_ANGLE_texture_compression_dxt3",
    "GL_ANGLE_texture_compression_dxt5",
    "GL_APPLE_texture_max_level",
    "GL_ARM_shader_framebuffer_fetch_depth_stencil",
    "GL_EXT_EGL_image_storage",
    "GL_EXT_base_instance",
    "GL_EXT_blend_func_extended",
    "GL_EXT_blend_minmax",
    "GL_EXT_buffer_storage",
    "GL_EXT_clear_texture",
    "GL_EXT_clip_control",
    "GL_EXT_clip_cull_distance",
    "GL_EXT_color_buffer_float",
    "GL_EXT_color_buffer_half_float",
    "GL_EXT_compressed_ETC1_RGB8_sub_texture",
    "GL_EXT_copy_image",
    "GL_EXT_debug_label",
    "GL_EXT_depth_clamp",
    "GL_EXT_discard_framebuffer",
    "GL_EXT_disjoint_timer_query",
    "GL_EXT_draw_buffers",
    "GL_EXT_draw_buffers_indexed",
    "GL_EXT_draw_elements_base_vertex",
    "GL_EXT_draw_instanced",
    "GL_EXT_float_blend",
    "GL_EXT_frag_depth",
    "GL_EXT_geometry_point_size",
    "GL_EXT_geometry_shader",
    "GL_EXT_gpu_shader5",
    "GL_EXT_map_buffer_range",
    "GL_EXT_memory_object",
    "GL_EXT_memory_object_fd",
    "GL_EXT_multi_draw_arrays",
    "GL_EXT_occlusion_query_boolean",
    "GL_EXT_polygon_offset_clamp",
    "GL_EXT_primitive_bounding_box",
    "GL_EXT_read_format_bgra",
    "GL_EXT_render_snorm",
    "GL_EXT_robustness",
    "GL_EXT_sRGB_write_control",
    "GL_EXT_separate_shader_objects",
    "GL_EXT_shader_framebuffer_fetch",
    "GL_EXT_shader_framebuffer_fetch_non_coherent",
    "GL_EXT_shader_group_vote",
    "GL_EXT_shader_implicit_conversions",
    "GL_EXT_shader_integer_mix",
    "GL_EXT_shader_io_blocks",
    "GL_EXT_tessellation_point_size",
    "GL_EXT_tessellation_shader",
    "GL_EXT_texture_border_clamp",
    "GL_EXT_texture_buffer",
    "GL_EXT_texture_compression_bptc",
    "GL_EXT_texture_compression_dxt1",
    "GL_EXT_texture_compression_rgtc",
    "GL_EXT_texture_compression_s3tc",
    "GL_EXT_texture_compression_s3tc_srgb",
    "GL_EXT_texture_cube_map_array",
    "GL_EXT_texture_filter_anisotropic",
    "GL_EXT_texture_filter_minmax",
    "GL_EXT_texture_format_BGRA8888",
    "GL_EXT_texture_lod_bias",
    "GL_EXT_texture_mirror_clamp_to_edge",
    "GL_EXT_texture_norm16",
    "GL_EXT_texture_query_lod",
    "GL_EXT_texture_rg",
    "GL_EXT_texture_sRGB_R8",
    "GL_EXT_texture_sRGB_RG8",
    "GL_EXT_texture_sRGB_decode",
    "GL_EXT_texture_shadow_lod",
    "GL_EXT_texture_type_2_10_10_10_REV",
    "GL_EXT_texture_view",
    "GL_EXT_unpack_subimage",
    "GL_KHR_blend_equation_advanced",
    "GL_KHR_blend_equation_advanced_coherent",
    "GL_KHR_context_flush_control",
    "GL_KHR_debug",
    "GL_KHR_no_error",
    "GL_KHR_parallel_shader_compile",
    "GL_KHR_robust_buffer_access_behavior",
    "GL_KHR_robustness",
    "GL_KHR_texture_compression_astc_ldr",
    "GL_KHR_texture_compression_astc_sliced_3d",
    "GL_MESA_bgra",
    "GL_MESA_framebuffer_flip_y",
    "GL_MESA_shader_integer_functions",
    "GL_NV_conditional_render",
    "GL_NV_draw_buffers",
    "GL_NV_fbo_color_attachments",
    "GL_NV_image_formats",
    "GL_NV_pack_subimage",
    "GL_NV_pixel_buffer_object",
    "GL_NV_read_buffer",
    "GL_NV_read_depth",
    "GL_NV_read_depth_stencil",
    "GL_NV_read_stencil",
    "GL_NV_shader_noperspective_interpolation",
    "GL_OES_EGL_image",
    "GL_OES_EGL_image_external",
    "GL_OES_EGL_image_external_essl3",
    "GL_OES_EGL_sync",
    "GL_OES_blend_equation_separate",
    "GL_OES_blend_func_separate",
    "GL_OES_blend_subtract",
    "GL_OES_byte_coordinates",
    "GL_OES_compressed_ETC1_RGB8_texture",
    "GL_OES_compressed_paletted_texture",
    "GL_OES_copy_image",
    "GL_OES_depth24",
    "GL_OES_depth_texture",
    "GL_OES_depth_texture_cube_map",
    "GL_OES_draw_buffers_indexed",
    "GL_OES_draw_elements_base_vertex",
    "GL_OES_draw_texture",
    "GL_OES_element_index_uint",
    "GL_OES_fbo_render_mipmap",
    "GL_OES_fixed_point",
    "GL_OES_framebuffer_object",
    "GL_OES_geometry_point_size",
    "GL_OES_geometry_shader",
    "GL_OES_get_program_binary",
    "GL_OES_gpu_shader5",
    "GL_OES_mapbuffer",
    "GL_OES_packed_depth_stencil",
    "GL_OES_point_size_array",
    "GL_OES_point_sprite",
    "GL_OES_primitive_bounding_box",
    "GL_OES_query_matrix",
    "GL_OES_read_format",
    "GL_OES_required_internalformat",
    "GL_OES_rgb8_rgba8",
    "GL_OES_sample_shading",
    "GL_OES_sample_variables",
    "GL_OES_shader_image_atomic",
    "GL_OES_shader_io_blocks",
    "GL_OES_shader_multisample_interpolation",
    "GL_OES_single_precision",
    "GL_OES_standard_derivatives",
    "GL_OES_stencil8",
    "GL_OES_stencil_wrap",
    "GL_OES_surfaceless_context",
    "GL_OES_tessellation_point_size",
    "GL_OES_tessellation_shader",
    "GL_OES_texture_3D",
    "GL_OES_texture_border_clamp",
    "GL_OES_texture_buffer",
    "GL_OES_texture_cube_map",
    "GL_OES_texture_cube_map_array",
    "GL_OES_texture_env_crossbar",
    "GL_OES_texture_float",
    "GL_OES_texture_float_linear",
    "GL_OES_texture_half_float",
    "GL_OES_texture_half_float_linear",
    "GL_OES_texture_mirrored_repeat",
    "GL_OES_texture_npot",
    "GL_OES_texture_stencil8",
    "GL_OES_texture_storage_multisample_2d_array",
    "GL_OES_texture_view",
    "GL_OES_vertex_array_object",
    "GL_OES_vertex_half_float",
    "GL_OES_viewport_array",
};

// Compared whole with each word of an entry's origins. A name with one of these among its origins
// is exported whatever extensions it also belongs to.
const char *const k_core[] = {"GL_VERSION_ES_CM_1_0", "GL_ES_VERSION_2_0", "GL_ES_VERSION_3_0",
                              "GL_ES_VERSION_3_1", "GL_ES_VERSION_3_2"};

// ANGLE's own names for core functions.
const struct {
    // The name is what the layer exports and lists; mesa is the symbol its pointer is loaded from.
    // So glVertexAttribDivisorANGLE is exported under that name and calls Mesa's
    // glVertexAttribDivisor.
    const char *name, *mesa;
} k_aliases[] = {
    {"glBlitFramebufferANGLE", "glBlitFramebuffer"},
    {"glDrawArraysInstancedANGLE", "glDrawArraysInstanced"},
    {"glDrawElementsInstancedANGLE", "glDrawElementsInstanced"},
    {"glGetTexLevelParameterivANGLE", "glGetTexLevelParameteriv"},
    {"glRenderbufferStorageMultisampleANGLE", "glRenderbufferStorageMultisample"},
    {"glVertexAttribDivisorANGLE", "glVertexAttribDivisor"},
};

// GL calls after which the layer's surface pbuffers must be visible.
const char *const k_flushing[] = {"glFlush", "glFinish"};

// GL calls that may draw into the current framebuffer.
bool draws(const char *name) {
    // The numbers are the lengths of the prefixes and must change with them. Prefixes take in the
    // suffixed forms, so glDrawArraysInstancedANGLE matches through glDraw. glClear is compared
    // whole, since as a prefix it would also match glClearColor and other calls that only set
    // state.
    return !strncmp(name, "glDraw", 6) || !strncmp(name, "glMultiDraw", 11) ||
           !strncmp(name, "glBlitFramebuffer", 17) || !strcmp(name, "glClear") ||
           !strncmp(name, "glClearBuffer", 13);
}

// EGL functions the layer handles itself (egl.cpp).
const char *const k_egl_own[] = {
    "eglGetDisplay",     "eglGetPlatformDisplay", "eglGetPlatformDisplayEXT",
    "eglGetError",       "eglGetProcAddress",     "eglCreatePbufferFromClientBuffer",
    "eglDestroySurface", "eglMakeCurrent",        "eglReleaseThread",
    "eglSwapBuffers",    "eglBindTexImage",       "eglReleaseTexImage",
    "eglInitialize"};

// The fields hold source text that is pasted into the output. The formats in main put no
// parentheses around params and args, so both must bring their own.
struct egl_entry {
    const char *ret, *name, *params, *args;
};
// The # operator takes each argument as it is spelled, without expanding macros in it, so types
// reach the output as the table writes them. The origins are dropped: EGL entries are not filtered
// as GL names are.
const egl_entry k_egl[] = {
#define TARVEL_EGL(ret, name, params, args, origins) {#ret, #name, #params, #args},
#include "platform/angle/egl_entries.inc"
};

// Whole names only, by linear search; the lists need no order.
bool in(const char *name, const char *const *list, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (strcmp(list[i], name) == 0) return true;
    return false;
}
// A macro because sizeof needs the array itself: k_flushing holds two pointers, so its size
// divided by that of one element gives 2. A pointer passed as list would give a wrong count.
#define IN(name, list) in(name, list, sizeof list / sizeof list[0])

// The Mesa function behind a GL name, or null when Mesa lacks it.
const char *mesa_name(const tarvel_gl_entry &e) {
    // Aliases come first and are taken without a look at the origins, so an ANGLE name passes even
    // though its extension is not in the list above.
    for (auto &a : k_aliases)
        if (strcmp(a.name, e.name) == 0) return a.mesa;
    // The origins are words separated by single spaces, and one known word is enough. With
    // "GL_NV_foo GL_ES_VERSION_3_0" the first word ends at 9 and matches nothing, at becomes 10,
    // and the second word, which runs to the end, matches k_core.
    std::string origins = e.origins;
    size_t at = 0;
    while (at < origins.size()) {
        size_t sp = origins.find(' ', at);
        // The last word has no space after it. Taking the size as its end puts at one past the end
        // below and stops the loop; npos + 1 would wrap to 0 and start over.
        if (sp == std::string::npos) sp = origins.size();
        std::string o = origins.substr(at, sp - at);
        if (IN(o.c_str(), k_core) || IN(o.c_str(), k_mesa_extensions)) return e.name;
        at = sp + 1;
    }
    return nullptr;
}

// An exact match, so that "void *" counts as a type with a value to return.
bool is_void(const char *ret) {
    return strcmp(ret, "void") == 0;
}

// What a call answers on a lost context: the reset for the calls that tell
// of it, else nothing (false, 0, a null handle).
const char *lost_answer(const char *name, const char *ret) {
    // Each answer begins with its own space because main writes it straight after the word return:
    // "return GL_CONTEXT_LOST;", but plain "return;" for a void function.
    if (!strcmp(name, "glGetError")) return " GL_CONTEXT_LOST";
    // A prefix of 24 characters, so the suffixed variants of the call give the same answer.
    if (!strncmp(name, "glGetGraphicsResetStatus", 24)) return " GL_UNKNOWN_CONTEXT_RESET";
    // Empty braces value-initialize whatever the return type is, so one text serves integers,
    // enums and pointers alike.
    return is_void(ret) ? "" : " {}";
}

} // namespace

// The order of the output matters: wrappers and declarations come before the name tables that take
// their addresses, and tarvel_angle_resolve comes last in the same file because the pointers it
// fills are static. Returns 2 for wrong usage and 1 when a file cannot be opened or closed.
int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <gles_gen.cpp> <egl_gen.cpp>\n", argv[0]);
        return 2;
    }
    FILE *g = fopen(argv[1], "w"), *e = fopen(argv[2], "w");
    if (!g || !e) {
        perror("angle_gen");
        return 1;
    }
    const char *head = "// Generated by platform/angle/gen/angle_gen.cpp from common/gl/gl_entries.inc and\n"
                       "// platform/angle/egl_entries.inc.\n";
    fprintf(g, "%s#include \"platform/angle/angle.h\"\n\n", head);

    // GL: the pointers into Mesa, the exported functions, the names.
    std::vector<std::pair<std::string, std::string>> names; // exported name, Mesa name
    // For glFlush this writes the pointer p_glFlush and a function glFlush that returns at once on
    // a lost context, declares keep, calls tarvel_angle_flushing and then calls through p_glFlush.
    for (const tarvel_gl_entry &x : tarvel_gl_entries) {
        // EGL functions are written from k_egl below, so their entries in the GL table are passed
        // over.
        if (x.list == TARVEL_GL_EGL) continue;
        const char *m = mesa_name(x);
        if (!m) continue;
        // The name table and tarvel_angle_resolve are both written from this list, so each wrapper
        // made here is also listed and has its pointer loaded.
        names.push_back({x.name, m});
        fprintf(g, "static %s(*p_%s)%s;\n", x.ret, x.name, x.params);
        fprintf(g, "extern \"C\" TARVEL_ANGLE_EXPORT %s %s%s {\n", x.ret, x.name, x.params);
        // The lost test comes first, so nothing after it runs on a lost context. The keep object
        // is declared ahead of the Mesa call and lives until the wrapper returns, so its lifetime
        // spans the call.
        fprintf(g, "    if (tarvel_angle_lost) return%s;\n    tarvel_x18 keep;\n", lost_answer(x.name, x.ret));
        // Both hooks are written ahead of the call, since a wrapper with a result returns straight
        // from it.
        if (IN(x.name, k_flushing)) fprintf(g, "    tarvel_angle_flushing();\n");
        if (draws(x.name)) fprintf(g, "    tarvel_angle_drawn = true;\n");
        fprintf(g, "    %sp_%s%s;\n}\n", is_void(x.ret) ? "" : "return ", x.name, x.args);
    }
    // EGL: the plain ones, and the declarations of all under their internal names.
    for (const egl_entry &x : k_egl) {
        // Declared for the layer's own functions too, because the EGL name table takes the address
        // of every one.
        fprintf(g, "extern \"C\" TARVEL_ANGLE_EXPORT %s tarvel_angle_%s%s;\n", x.ret, x.name, x.params);
        if (IN(x.name, k_egl_own)) continue;
        fprintf(g, "static %s(*m_%s)%s;\n", x.ret, x.name, x.params);
        // The definition repeats neither extern "C" nor the export mark; it gets both from the
        // declaration written just before it.
        fprintf(g, "%s tarvel_angle_%s%s {\n    if (tarvel_angle_lost) return%s;\n", x.ret, x.name, x.params,
                lost_answer(x.name, x.ret));
        fprintf(g, "    tarvel_x18 keep;\n    %sm_%s%s;\n}\n", is_void(x.ret) ? "" : "return ", x.name, x.args);
    }

    // Pairs compare by exported name first, in the byte order strcmp uses, so the table can be
    // searched by halves.
    std::sort(names.begin(), names.end());
    fprintf(g, "\nconst tarvel_angle_name tarvel_angle_gl_names[] = {\n");
    // The address is that of the layer's wrapper, not Mesa's function, so a pointer taken from
    // this table passes through the lost test and keep as well.
    for (auto &n : names) fprintf(g, "    {\"%s\", (void *)%s},\n", n.first.c_str(), n.first.c_str());
    fprintf(g, "};\nconst int tarvel_angle_gl_count = %zu;\n\n", names.size());
    std::vector<std::string> egl_names;
    for (const egl_entry &x : k_egl) egl_names.push_back(x.name);
    std::sort(egl_names.begin(), egl_names.end());
    fprintf(g, "const tarvel_angle_name tarvel_angle_egl_names[] = {\n");
    // Listed under the public name but with the address of the internal function, which is the one
    // declared in this output.
    for (auto &n : egl_names) fprintf(g, "    {\"%s\", (void *)tarvel_angle_%s},\n", n.c_str(), n.c_str());
    fprintf(g, "};\nconst int tarvel_angle_egl_count = %zu;\n\n", egl_names.size());

    // The list ends with a null pointer in place of a count.
    fprintf(g, "extern \"C\" TARVEL_ANGLE_EXPORT const char *const tarvel_angle_mesa_extensions[] = {\n");
    for (const char *x : k_mesa_extensions) fprintf(g, "    \"%s\",\n", x);
    fprintf(g, "    nullptr};\n\n");

    // The generated function must run after Mesa is opened, as open_mesa does, since
    // tarvel_mesa_sym answers null before that. The cast through decltype saves writing each
    // pointer's type again.
    fprintf(g, "void tarvel_angle_resolve() {\n");
    for (auto &n : names)
        fprintf(g, "    p_%s = (decltype(p_%s))tarvel_mesa_sym(\"%s\");\n", n.first.c_str(), n.first.c_str(),
                n.second.c_str());
    // The layer's own functions have no m_ pointer, so a line for one of them would not compile.
    for (const egl_entry &x : k_egl)
        if (!IN(x.name, k_egl_own))
            fprintf(g, "    m_%s = (decltype(m_%s))tarvel_mesa_sym(\"%s\");\n", x.name, x.name, x.name);
    fprintf(g, "}\n");

    fprintf(
        e,
        "%s#include \"common/gl/gl_types.h\"\n\n#define EXPORT __attribute__((visibility(\"default\")))\n\n",
        head);
    // These functions only forward. The lost test and keep of the plain functions sit in the
    // internal ones they call.
    for (const egl_entry &x : k_egl) {
        fprintf(e, "extern \"C\" %s tarvel_angle_%s%s;\n", x.ret, x.name, x.params);
        fprintf(e, "extern \"C\" EXPORT %s %s%s {\n    %starvel_angle_%s%s;\n}\n", x.ret, x.name, x.params,
                is_void(x.ret) ? "" : "return ", x.name, x.args);
    }
    // Buffered output may be written only at fclose, so a full disk can first show here; the exit
    // status then tells the build.
    return fclose(g) == 0 && fclose(e) == 0 ? 0 : 1;
}
