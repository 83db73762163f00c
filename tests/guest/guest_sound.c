/* The sound card as a Linux client drives it with raw ioctls: the control
   device, the PCM's parameters and errors, a short playback and its position
   reports. Prints key=value lines. With "pause S" it reads captured sound,
   pauses S seconds and reads again; with "fork" a parent and its child both
   play. With "play S" it only plays S seconds of
   48 kHz stereo in periods of 1024 frames; with "null S" it writes the same
   bytes to /dev/null at the same pace instead (the benchmark's baseline). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sound/asound.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

static int io(int fd, unsigned long req, void *arg) { return ioctl(fd, req, arg) < 0 ? -errno : 0; }

static struct snd_interval *iv(struct snd_pcm_hw_params *p, int param) {
    return &p->intervals[param - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}

/* Every interval open, as snd_pcm_hw_params_any leaves it, then the given
   channels and rate. */
static void any(struct snd_pcm_hw_params *p, unsigned channels, unsigned rate) {
    memset(p, 0, sizeof *p);
    for (int i = 0; i < 3; i++) memset(&p->masks[i], 0xff, sizeof p->masks[i]);
    for (int i = 0; i < 12; i++) p->intervals[i].max = ~0u;
    *iv(p, SNDRV_PCM_HW_PARAM_CHANNELS) = (struct snd_interval){.min = channels, .max = channels};
    *iv(p, SNDRV_PCM_HW_PARAM_RATE) = (struct snd_interval){.min = rate, .max = rate};
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int stream(int play, double seconds) {
    static short period[2 * 1024];
    for (int i = 0; i < 2048; i++) period[i] = (short)(i * 31);
    int n = (int)(seconds * 48000 / 1024);
    if (!play) {
        int fd = open("/dev/null", O_WRONLY);
        double start = now();
        for (int i = 0; i < n; i++) {
            write(fd, period, sizeof period);
            double due = start + (i + 1) * 1024 / 48000.0 - now();
            if (due > 0) {
                struct timespec t = {(time_t)due, (long)((due - (time_t)due) * 1e9)};
                nanosleep(&t, NULL);
            }
        }
        printf("wrote %d periods in %.3f s\n", n, now() - start);
        return 0;
    }
    int pcm = open("/dev/snd/pcmC0D0p", O_RDWR);
    struct snd_pcm_hw_params p;
    any(&p, 2, 48000);
    *iv(&p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE) = (struct snd_interval){.min = 1024, .max = 1024};
    if (io(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p) || io(pcm, SNDRV_PCM_IOCTL_PREPARE, NULL)) return 1;
    struct snd_xferi x = {0, period, 1024};
    double start = now();
    for (int i = 0; i < n; i++) io(pcm, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x);
    io(pcm, SNDRV_PCM_IOCTL_DRAIN, NULL);
    printf("wrote %d periods in %.3f s\n", n, now() - start);
    return 0;
}

/* Capture: 100 ms reads until the service's sound arrives (a loaded
   machine may be slow to start it), a pause of S seconds, and another read;
   the last sample of each. */
static int pause_capture(double seconds) {
    int pcm = open("/dev/snd/pcmC0D0c", O_RDWR);
    struct snd_pcm_hw_params p;
    any(&p, 1, 48000);
    if (io(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p) || io(pcm, SNDRV_PCM_IOCTL_PREPARE, NULL)) return 1;
    static short got[4800];
    struct snd_xferi x = {0, got, 4800};
    for (int i = 0; i < 100 && got[4799] == 0; i++) io(pcm, SNDRV_PCM_IOCTL_READI_FRAMES, &x);
    int before = got[4799];
    struct timespec t = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
    nanosleep(&t, NULL);
    x.frames = 480;
    io(pcm, SNDRV_PCM_IOCTL_READI_FRAMES, &x);
    printf("before=%d after=%d\n", before, got[479]);
    return 0;
}

/* Playback in a parent and its fork child: 0.1 s of the byte 0x22 from the
   parent, then 0.1 s of 0x11 from the child, then 0.1 s more of 0x22 from
   the parent. */
static int forked_playback(void) {
    int pcm = open("/dev/snd/pcmC0D0p", O_RDWR);
    struct snd_pcm_hw_params p;
    any(&p, 2, 48000);
    if (io(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p) || io(pcm, SNDRV_PCM_IOCTL_PREPARE, NULL)) return 1;
    static unsigned char parent[4800 * 4], child[4800 * 4];
    memset(parent, 0x22, sizeof parent);
    memset(child, 0x11, sizeof child);
    struct snd_xferi x = {0, parent, 4800};
    io(pcm, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x);
    pid_t pid = fork();
    if (pid == 0) {
        x.buf = child;
        _exit(io(pcm, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x) ? 1 : 0);
    }
    int st;
    waitpid(pid, &st, 0);
    io(pcm, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x);
    io(pcm, SNDRV_PCM_IOCTL_DRAIN, NULL);
    printf("forked: child=%d\n", st);
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && !strcmp(argv[1], "fork")) return forked_playback();
    if (argc > 2 && argv[1][0] == 'p' && argv[1][1] == 'a') return pause_capture(atof(argv[2]));
    if (argc > 2) return stream(argv[1][0] == 'p', atof(argv[2]));
    int ctl = open("/dev/snd/controlC0", O_RDWR);
    int v = 0;
    printf("ctl.version=%d %#x\n", io(ctl, SNDRV_CTL_IOCTL_PVERSION, &v), v);
    struct snd_ctl_card_info ci;
    memset(&ci, 0xee, sizeof ci);
    printf("ctl.card=%d %s %d\n", io(ctl, SNDRV_CTL_IOCTL_CARD_INFO, &ci), (char *)ci.id, ci.name[0]);
    struct snd_ctl_elem_list el = {.used = 7, .count = 7};
    printf("ctl.list=%d %u %u\n", io(ctl, SNDRV_CTL_IOCTL_ELEM_LIST, &el), el.used, el.count);
    struct snd_ctl_elem_info ei;
    printf("ctl.info=%d\n", io(ctl, SNDRV_CTL_IOCTL_ELEM_INFO, &ei));
    printf("ctl.subscribe=%d other=%d foreign=%d\n", io(ctl, SNDRV_CTL_IOCTL_SUBSCRIBE_EVENTS, &v),
           io(ctl, SNDRV_CTL_IOCTL_PCM_PREFER_SUBDEVICE, &v), io(ctl, _IOR('Q', 1, int), &v));

    int pcm = open("/dev/snd/pcmC0D0p", O_RDWR);
    printf("pcm.version=%d %#x\n", io(pcm, SNDRV_PCM_IOCTL_PVERSION, &v), v);
    struct snd_pcm_info info;
    memset(&info, 0xee, sizeof info);
    printf("pcm.info=%d %s %s stream=%d subdevices=%u\n", io(pcm, SNDRV_PCM_IOCTL_INFO, &info), (char *)info.id,
           (char *)info.name, info.stream, info.subdevices_count);
    printf("pcm.unknown=%d\n", io(pcm, _IO('A', 0x99), NULL));
    short frames[2 * 441] = {0};
    struct snd_xferi x = {0, frames, 441};
    printf("pcm.early-write=%d\n", io(pcm, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x));
    struct snd_pcm_hw_params p;
    any(&p, 9, 44100);
    printf("pcm.nine-channels=%d\n", io(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    any(&p, 2, 1000);
    printf("pcm.low-rate=%d\n", io(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    any(&p, 1, 44100);
    *iv(&p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS) = (struct snd_interval){.min = 4, .max = 4};
    printf("pcm.half-byte-frames=%d\n", io(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p));
    any(&p, 2, 44100);
    int r = io(pcm, SNDRV_PCM_IOCTL_HW_PARAMS, &p);
    printf("pcm.params=%d period=%u periods=%u buffer=%u bits=%u frame=%u\n", r,
           iv(&p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->min, iv(&p, SNDRV_PCM_HW_PARAM_PERIODS)->min,
           iv(&p, SNDRV_PCM_HW_PARAM_BUFFER_SIZE)->max, iv(&p, SNDRV_PCM_HW_PARAM_SAMPLE_BITS)->min,
           iv(&p, SNDRV_PCM_HW_PARAM_FRAME_BITS)->min);
    printf("pcm.set-up-write=%d\n", io(pcm, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x));
    printf("pcm.prepare=%d\n", io(pcm, SNDRV_PCM_IOCTL_PREPARE, NULL));
    x.frames = 1048577;
    printf("pcm.huge-write=%d\n", io(pcm, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x));
    x.frames = 441;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    /* 100 writes of 10 ms: a second of sound, paced to the card. */
    int bad = 0;
    for (int i = 0; i < 100; i++)
        if (io(pcm, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x) || x.result != 441) bad++;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double took = t1.tv_sec - t0.tv_sec + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    printf("pcm.writes bad=%d paced=%d\n", bad, took > 0.85);
    struct snd_pcm_status st;
    io(pcm, SNDRV_PCM_IOCTL_STATUS, &st);
    printf("pcm.status state=%d appl=%lu delay-within-buffer=%d avail+delay=%ld\n", st.state, st.appl_ptr,
           st.delay >= 0 && st.delay <= 3528, (long)st.avail + st.delay);
    long delay = -1;
    io(pcm, SNDRV_PCM_IOCTL_DELAY, &delay);
    printf("pcm.delay-within-buffer=%d\n", delay >= 0 && delay <= 3528);
    struct snd_pcm_sync_ptr sp;
    memset(&sp, 0, sizeof sp);
    sp.c.control.appl_ptr = 5;
    printf("pcm.sync=%d state=%d appl=%lu avail_min=%lu\n", io(pcm, SNDRV_PCM_IOCTL_SYNC_PTR, &sp), sp.s.status.state,
           sp.c.control.appl_ptr, sp.c.control.avail_min);
    sp.flags = SNDRV_PCM_SYNC_PTR_APPL | SNDRV_PCM_SYNC_PTR_AVAIL_MIN;
    sp.c.control.appl_ptr = 5;
    sp.c.control.avail_min = 9;
    io(pcm, SNDRV_PCM_IOCTL_SYNC_PTR, &sp);
    printf("pcm.sync-kept appl=%lu avail_min=%lu\n", sp.c.control.appl_ptr, sp.c.control.avail_min);
    printf("pcm.drop=%d\n", io(pcm, SNDRV_PCM_IOCTL_DROP, NULL));
    io(pcm, SNDRV_PCM_IOCTL_STATUS, &st);
    printf("pcm.after-drop state=%d\n", st.state);
    struct pollfd pf = {pcm, POLLOUT, 0};
    printf("pcm.poll-set-up=%d\n", poll(&pf, 1, 100));
    io(pcm, SNDRV_PCM_IOCTL_PREPARE, NULL);
    printf("pcm.poll-prepared=%d %#x\n", poll(&pf, 1, 100), pf.revents);
    printf("pcm.read-on-playback=%d\n", io(pcm, SNDRV_PCM_IOCTL_READI_FRAMES, &x));
    return 0;
}
