// Shader rewriting for external textures, text in and text out.
#include "gl/gl_bridge/shader_text.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string take(char *s) {
    std::string r = s ? s : "(null)";
    free(s);
    return r;
}

std::string convert(const char *src, bool fragment) { return take(tarvel_essl1_to_3(src, fragment)); }
std::string prologue(const char *src) { return take(tarvel_essl_with_prologue(src)); }

const std::string P = tarvel_essl_prologue;
const std::string H = "#version 300 es\n" TARVEL_ESSL_MARKER;

TEST(ShaderText, PrologueIsItsFifteenLines) {
    EXPECT_EQ(tarvel_essl_prologue_len, 1199u);
    EXPECT_EQ(H.size(), 45u);
    EXPECT_EQ(P.front(), '\n');
    EXPECT_EQ(P.substr(P.size() - 42), "#define samplerExternalOES sampler2DArray\n");
}

// The road of a GLSL ES 1.00 fragment shader that samples an external
// texture: converted, then given the prologue after its version line, with
// the extension line that the conversion kept dropped at last.
TEST(ShaderText, ExternalFragmentShaderOf100) {
    const char *src =
        "#extension GL_OES_EGL_image_external : require\n"
        "precision mediump float;\n"
        "uniform samplerExternalOES tex;\n"
        "varying vec2 v;\n"
        "void main() { gl_FragColor = texture2D(tex, v); }\n";
    std::string mid = convert(src, true);
    EXPECT_EQ(mid, H +
                       "#extension GL_OES_EGL_image_external : require\n"
                       "out mediump vec4 tarvel_FragColor;\n"
                       "precision mediump sampler2DArray;\n"
                       "precision mediump float;\n"
                       "uniform samplerExternalOES tex;\n"
                       "in vec2 v;\n"
                       "void main() { tarvel_FragColor = texture(tex, v); }\n");
    EXPECT_EQ(prologue(mid.c_str()), "#version 300 es\n" + P +
                                         TARVEL_ESSL_MARKER
                                         "out mediump vec4 tarvel_FragColor;\n"
                                         "precision mediump sampler2DArray;\n"
                                         "precision mediump float;\n"
                                         "uniform samplerExternalOES tex;\n"
                                         "in vec2 v;\n"
                                         "void main() { tarvel_FragColor = texture(tex, v); }\n");
}

TEST(ShaderText, ConversionCases) {
    struct {
        const char *src;
        bool fragment;
        std::string want;  // after the header
    } cases[] = {
        // Storage qualifiers by stage; the version line goes.
        {"#version 100\nattribute vec4 a;\nvarying vec2 v;\n", false, "in vec4 a;\nout vec2 v;\n"},
        {"varying vec2 v;\n", true, "precision mediump sampler2DArray;\nin vec2 v;\n"},
        // Reserved words of 3.00 as names; whole identifiers only, digits included.
        {"float texture; int flat; vec2 texture2DX; float mytexture, texture_, uint2;", false,
         "float tarvel_u_texture; int tarvel_u_flat; vec2 texture2DX; float mytexture, texture_, uint2;"},
        {"c = textureCube(s, d) + texture2DProjLodEXT(t, p, 0.0) + texture2DGradEXT(t, q, dx, dy);", false,
         "c = texture(s, d) + textureProjLod(t, p, 0.0) + textureGrad(t, q, dx, dy);"},
        // Built-in extensions go; others stay and the declarations follow them.
        {"  #extension GL_OES_standard_derivatives : enable\n#extension GL_EXT_foo : enable\n"
         "void main() { gl_FragData[0] = vec4(gl_FragDepthEXT); }\n",
         true,
         "#extension GL_EXT_foo : enable\nout mediump vec4 tarvel_FragData[1];\n"
         "precision mediump sampler2DArray;\nvoid main() { tarvel_FragData[0] = vec4(gl_FragDepth); }\n"},
        // Comments are words too; a last line without a newline is kept.
        {"// varying texture\nvoid main(){}", false, "// out tarvel_u_texture\nvoid main(){}"},
    };
    for (const auto &c : cases) EXPECT_EQ(convert(c.src, c.fragment), H + c.want) << c.src;
}

TEST(ShaderText, PrologueCases) {
    struct {
        const char *src;
        std::string want;
    } cases[] = {
        // 3.00 with the essl3 extension: the line goes, the prologue follows the version.
        {"#version 300 es\n#extension GL_OES_EGL_image_external_essl3 : require\nuniform samplerExternalOES t;\n",
         "#version 300 es\n" + P + "uniform samplerExternalOES t;\n"},
        // The last kept #extension line is the anchor.
        {"#version 310 es\n#extension GL_EXT_a : enable\n\t#extension GL_EXT_b : enable\nx\n",
         "#version 310 es\n#extension GL_EXT_a : enable\n\t#extension GL_EXT_b : enable\n" + P + "x\n"},
        // A dropped line before any anchor stands where it was; a later anchor moves on.
        {"a\n#extension GL_OES_EGL_image_external : require\nb\n", "a\n" + P + "b\n"},
        {"a\n#extension GL_OES_EGL_image_external : require\n#version 320 es\nb\n", "a\n#version 320 es\n" + P + "b\n"},
        {"#version 300 es\na\n#extension GL_OES_EGL_image_external : require\nb\n", "#version 300 es\n" + P + "a\nb\n"},
        // No anchor at all: the start.
        {"uniform samplerExternalOES t;\n", P + "uniform samplerExternalOES t;\n"},
        {"#version 300 es", "#version 300 es" + P},
    };
    for (const auto &c : cases) EXPECT_EQ(prologue(c.src), c.want) << c.src;
}

TEST(ShaderText, VersionsAndDeclarations) {
    EXPECT_TRUE(tarvel_essl_is_3("x\n#version 320 es\n"));
    EXPECT_FALSE(tarvel_essl_is_3("#version 100\n"));

    const char *src = "uniform samplerExternalOES tex;\nuniform samplerExternalOES\r\n\ttex2 [2];\n"
                      "uniform sampler2DArray arr; samplerExternalOESx texb; samplerExternalOES";
    struct {
        const char *name;
        bool want;
    } cases[] = {{"tex", true}, {"tex2", true}, {"te", false}, {"arr", false}, {"texb", false}, {"", false}};
    for (const auto &c : cases)
        EXPECT_EQ(tarvel_essl_declares_external(src, c.name, strlen(c.name)), c.want) << c.name;
    // An array uniform's name up to its '['.
    EXPECT_TRUE(tarvel_essl_declares_external(src, "tex[0]", 3));

    EXPECT_TRUE(tarvel_ext_shown("GL_OES_EGL_image_external"));
    EXPECT_TRUE(tarvel_ext_shown("GL_EXT_ANGLE_x"));
    for (const char *hidden : {"GL_ANGLE_x", "GL_CHROMIUM_y", "GL_WEBGL_z"}) EXPECT_FALSE(tarvel_ext_shown(hidden));
}

}  // namespace
