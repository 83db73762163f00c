// Frames per second of a guest drawing a 720 x 1280 window full of textured
// quads (gl_quads) through libGLES_trmetal under the runner with the host GL,
// its window surface drawn straight into the allocator's surfaces or copied
// into them (debug.tarvel.gl_direct "0"), against the same GLES program
// linked straight to Mesa and run directly under the emulator with as many
// rasterizer threads, drawing into a pbuffer that each frame finishes; and
// drawn directly with the host GL's rasterizer threads against none
// (TARVEL_GL_THREADS "0"). Each figure is the best of the rounds, the four
// taking turns.
#include "gl_system.h"

#include <unistd.h>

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
    // Mesa as the host GL layer runs it by default: a rasterizer thread a
    // core, no disk cache.
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int threads = cores > 1 ? (int)cores : 0;
    rig::opts mesa_opts;
    mesa_opts.env = {"LP_NUM_THREADS=" + std::to_string(threads), "MESA_SHADER_CACHE_DISABLE=true",
                     "EGL_PLATFORM=surfaceless"};
    mesa_opts.timeout_s = 600;
    double best_direct = 0, best_copy = 0, best_mesa = 0, best_single = 0;
    auto keep = [](double v, double *best) { *best = v > *best ? v : *best; };
    for (int round = 0; round < ROUNDS; round++) {
        keep(fps_of(direct.run({"gl_quads", frames}, {angle})), &best_direct);
        keep(fps_of(copied.run({"gl_quads", frames}, {angle})), &best_copy);
        keep(fps_of(rig::run({gl_rig::prog("gl_quads_mesa"), frames}, mesa_opts)), &best_mesa);
        keep(fps_of(direct.run({"gl_quads", frames}, {angle, "TARVEL_GL_THREADS=0"})), &best_single);
    }
    if (!best_direct || !best_copy || !best_mesa || !best_single) return 1;
    printf("720x1280 window of 144 textured quads, %d frames, %d rasterizer threads: direct %.2f fps, copied "
           "%.2f fps, Mesa alone %.2f fps; direct without rasterizer threads %.2f fps\n",
           FRAMES, threads, best_direct, best_copy, best_mesa, best_single);
    printf("direct against Mesa alone: %.2fx (aim: at least 0.95x); direct against copied: %.2fx; with the "
           "threads against without: %.2fx (aim: at least 3x)\n",
           best_direct / best_mesa, best_direct / best_copy, best_direct / best_single);
    return 0;
}
