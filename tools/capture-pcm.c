/* An ALSA playback device for tests that has no sound card behind it: it accepts only 16-bit
 * little-endian stereo at 44.1 kHz, writes every frame it is given to a file, and consumes frames at
 * the pace of a real card (44100 per second of the monotonic clock).
 *
 * ALSA's own null device accepts every rate, so a program that picks its rate from what the device
 * offers (Wine's audio driver does: it prefers 48 kHz) would resample the stream before it is
 * captured. Offering 44.1 kHz alone keeps the captured stream comparable sample for sample.
 *
 * Built as libasound_module_pcm_capture44k.so and chosen in an ALSA configuration with
 *     pcm_type.capture44k { lib "/path/to/libasound_module_pcm_capture44k.so" }
 *     pcm.!default { type capture44k file "/path/to/capture.raw" }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { Rate = 44100, Channels = 2, BytesPerFrame = 4 };

typedef struct {
    snd_pcm_ioplug_t io;
    FILE* out;
    int pipeEnds[2];            /* the write end is always writable: poll never waits */
    struct timespec startedAt;  /* when the stream started, for the consumed-frames clock */
    snd_pcm_uframes_t consumed; /* frames the card has played since the start */
    snd_pcm_uframes_t written;  /* frames the program has written since the prepare */
} CapturePcm;

static snd_pcm_uframes_t framesSinceStart(const CapturePcm* pcm) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double seconds =
        (double)(now.tv_sec - pcm->startedAt.tv_sec) + (double)(now.tv_nsec - pcm->startedAt.tv_nsec) * 1e-9;
    return (snd_pcm_uframes_t)(seconds * Rate);
}

/* Frames written before the start stay counted: the card plays them first. */
static int captureStart(snd_pcm_ioplug_t* io) {
    CapturePcm* pcm = io->private_data;
    clock_gettime(CLOCK_MONOTONIC, &pcm->startedAt);
    pcm->consumed = 0;
    return 0;
}

static int captureStop(snd_pcm_ioplug_t* io) {
    (void)io;
    return 0;
}

static int capturePrepare(snd_pcm_ioplug_t* io) {
    CapturePcm* pcm = io->private_data;
    pcm->consumed = 0;
    pcm->written = 0;
    return 0;
}

/* Moves the start of the clock later by frames: the card waited that long for something to play. */
static void delayStart(CapturePcm* pcm, snd_pcm_uframes_t frames) {
    long long nanoseconds = pcm->startedAt.tv_nsec + (long long)frames * 1000000000LL / Rate;
    pcm->startedAt.tv_sec += (time_t)(nanoseconds / 1000000000LL);
    pcm->startedAt.tv_nsec = (long)(nanoseconds % 1000000000LL);
}

/* The play position within the buffer: the card plays what was written, no faster than real time.
 * A card that has played everything waits for more, its clock held (as if it had started later),
 * so a writer that was held up does not find its next frames played the moment they arrive.
 * Between two calls the position moves by less than the buffer: ALSA counts the progress from
 * the position within the buffer, and a whole buffer played between two calls would look like
 * nothing played, the buffer full for ever. */
static snd_pcm_sframes_t capturePointer(snd_pcm_ioplug_t* io) {
    CapturePcm* pcm = io->private_data;
    if (io->state == SND_PCM_STATE_RUNNING) {
        snd_pcm_uframes_t played = framesSinceStart(pcm);
        if (played > pcm->written) {
            delayStart(pcm, played - pcm->written);
            played = pcm->written;
        }
        const snd_pcm_uframes_t mostThisCall = pcm->consumed + io->buffer_size - 1;
        pcm->consumed = played < mostThisCall ? played : mostThisCall;
    }
    return (snd_pcm_sframes_t)(pcm->consumed % io->buffer_size);
}

static snd_pcm_sframes_t captureTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                         snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    CapturePcm* pcm = io->private_data;
    const char* frames = (const char*)areas[0].addr + areas[0].first / 8 + offset * BytesPerFrame;
    if (fwrite(frames, BytesPerFrame, size, pcm->out) != size)
        return -EIO;
    pcm->written += size;
    return (snd_pcm_sframes_t)size;
}

static int captureClose(snd_pcm_ioplug_t* io) {
    CapturePcm* pcm = io->private_data;
    fclose(pcm->out);
    close(pcm->pipeEnds[0]);
    close(pcm->pipeEnds[1]);
    free(pcm);
    return 0;
}

static const snd_pcm_ioplug_callback_t captureCallbacks = {
    .start = captureStart,
    .stop = captureStop,
    .pointer = capturePointer,
    .transfer = captureTransfer,
    .close = captureClose,
    .prepare = capturePrepare,
};

static int constrain(snd_pcm_ioplug_t* io) {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int format[] = {SND_PCM_FORMAT_S16_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, Channels, Channels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, Rate, Rate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 4 << 20)) < 0)
        return err;
    return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(capture44k) {
    (void)root;
    const char* path = NULL;
    snd_config_iterator_t it, next;
    snd_config_for_each(it, next, conf) {
        snd_config_t* field = snd_config_iterator_entry(it);
        const char* id;
        if (snd_config_get_id(field, &id) < 0)
            continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint"))
            continue;
        if (!strcmp(id, "file") && snd_config_get_string(field, &path) >= 0)
            continue;
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    if (!path) {
        SNDERR("capture44k needs a file");
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_PLAYBACK)
        return -ENOTSUP;

    CapturePcm* pcm = calloc(1, sizeof *pcm);
    if (!pcm)
        return -ENOMEM;
    pcm->out = fopen(path, "wb");
    if (!pcm->out || pipe(pcm->pipeEnds) < 0) {
        int err = -errno;
        if (pcm->out)
            fclose(pcm->out);
        free(pcm);
        return err;
    }
    pcm->io.version = SND_PCM_IOPLUG_VERSION;
    pcm->io.name = "capture44k: 44.1 kHz stereo S16_LE into a file";
    pcm->io.callback = &captureCallbacks;
    pcm->io.private_data = pcm;
    pcm->io.poll_fd = pcm->pipeEnds[1];
    pcm->io.poll_events = POLLOUT;

    int err = snd_pcm_ioplug_create(&pcm->io, name, stream, mode);
    if (err < 0) {
        fclose(pcm->out);
        close(pcm->pipeEnds[0]);
        close(pcm->pipeEnds[1]);
        free(pcm);
        return err;
    }
    if ((err = constrain(&pcm->io)) < 0) {
        snd_pcm_ioplug_delete(&pcm->io);
        return err;
    }
    *pcmp = pcm->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(capture44k);
