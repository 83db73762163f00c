// Frames per second of a guest drawing a 720 x 1280 window full of textured
// quads (gl_quads) through libGLES_trmetal under the runner with the host GL,
// its window surface drawn straight into the allocator's surfaces or copied
// into them (debug.tarvel.gl_direct "0"), against the same GLES program
// linked straight to Mesa and run directly under the emulator, drawing into
// a pbuffer that each frame finishes. Each figure is the best of the rounds,
// the three taking turns.
#include "gl_system.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const int FRAMES = 12, ROUNDS = 2;

// The fps that gl_quads printed, or 0.
double fps_of(const rig::result &r) {
    size_t at = r.out.find(" s, ");
    if (r.status != 0 || at == std::string::npos) {
        fprintf(stderr, "gl_quads failed (%d): %s%s\n", r.status, r.out.c_str(), r.err.c_str());
        return 0;
    }
    return atof(r.out.c_str() + at + 4);
}

} // namespace

int main() {
    std::string frames = std::to_string(FRAMES);
    gl_system direct("gl-bench-direct", {"gl_quads"}),
        copied("gl-bench-copy", {"gl_quads"}, {{"debug.tarvel.gl_direct", "0"}});
    std::string angle = "TARVEL_ANGLE=" + gl_rig::angle();
    // Mesa as the host GL layer runs it: no rasterizer threads, no disk cache.
    rig::opts mesa_opts;
    mesa_opts.env = {"LP_NUM_THREADS=0", "MESA_SHADER_CACHE_DISABLE=true", "EGL_PLATFORM=surfaceless"};
    mesa_opts.timeout_s = 600;
    double best_direct = 0, best_copy = 0, best_mesa = 0;
    for (int round = 0; round < ROUNDS; round++) {
        double d = fps_of(direct.run({"gl_quads", frames}, {angle}));
        double c = fps_of(copied.run({"gl_quads", frames}, {angle}));
        double m = fps_of(rig::run({gl_rig::prog("gl_quads_mesa"), frames}, mesa_opts));
        best_direct = d > best_direct ? d : best_direct;
        best_copy = c > best_copy ? c : best_copy;
        best_mesa = m > best_mesa ? m : best_mesa;
    }
    if (!best_direct || !best_copy || !best_mesa) return 1;
    printf("720x1280 window of 144 textured quads, %d frames: direct %.2f fps, copied %.2f fps, Mesa alone "
           "%.2f fps\n",
           FRAMES, best_direct, best_copy, best_mesa);
    printf("direct against Mesa alone: %.2fx (aim: at least 0.8x); direct against copied: %.2fx\n",
           best_direct / best_mesa, best_direct / best_copy);
    return 0;
}
