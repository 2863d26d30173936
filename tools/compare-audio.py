#!/usr/bin/env python3
"""Compares a 16-bit stereo stream with a reference render.

usage: compare-audio.py REFERENCE.wav CANDIDATE [--raw] [--max-diff N] [--min-snr DB]

CANDIDATE is a WAV file, or with --raw a headerless stream of 16-bit little-endian samples (what
ALSA's file plugin captures). Leading silence is skipped in both, since a device may play silence
before the first rendered block; the candidate must then hold every sample of the reference up to
its last non-zero one. Prints the largest difference, the number of differing samples and the
signal-to-noise ratio of the difference; fails when the largest difference exceeds --max-diff
(default 4) or the SNR is below --min-snr (default 100 dB). On a failure it also tells where the
two streams part and what the candidate holds from there: the reference further on or further back
(frames skipped or played twice), silence, or sound found nowhere in the reference.
"""
import argparse
import array
import math
import sys


def wav_samples(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit(f"{path}: not a WAV file")
    at = 12
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        if tag == b"fmt ":
            channels = int.from_bytes(data[at + 10:at + 12], "little")
            rate = int.from_bytes(data[at + 12:at + 16], "little")
            bits = int.from_bytes(data[at + 22:at + 24], "little")
            if (channels, rate, bits) != (2, 44100, 16):
                sys.exit(f"{path}: {channels} channels, {rate} Hz, {bits} bits: expected 2, 44100, 16")
        if tag == b"data":
            return raw_samples(data[at + 8:at + 8 + size])
        at += 8 + size + (size & 1)
    sys.exit(f"{path}: no data chunk")


def raw_samples(data):
    samples = array.array("h")
    samples.frombytes(data[:len(data) // 4 * 4])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def first_sound(samples):
    for n, s in enumerate(samples):
        if s != 0:
            return n - n % 2
    return len(samples)


def last_sound(samples):
    for n in range(len(samples) - 1, -1, -1):
        if samples[n] != 0:
            return n + 1
    return 0


def frame_words(samples):
    """The stream as one 32-bit word per stereo frame, so that a frame compares as one value."""
    words = array.array("I")
    words.frombytes(samples.tobytes()[:len(samples) // 2 * 4])
    return words


def find_frames(haystack, needle, near):
    """The frame index of needle's nearest occurrence in haystack to frame near, or None."""
    key = needle.tobytes()
    data = haystack.tobytes()
    best = None
    at = data.find(key)
    while at != -1:
        if at % 4 == 0:
            frame = at // 4
            if best is None or abs(frame - near) < abs(best - near):
                best = frame
            if frame > near:
                break
        at = data.find(key, at + 1)
    return best


def describe_parting(reference, candidate, ref_start, cand_start, length):
    """Prints where the candidate first departs from the reference and what follows there."""
    ref = frame_words(reference)
    cand = frame_words(candidate)
    r, c, end = ref_start // 2, cand_start // 2, (ref_start + length) // 2
    for part in range(4):
        while r < end and c < len(cand) and ref[r] == cand[c]:
            r += 1
            c += 1
        if r >= end or c >= len(cand):
            return
        print(f"the streams part at reference frame {r} ({r / 44100:.3f} s), candidate frame {c}")
        silent = 0
        while c + silent < len(cand) and cand[c + silent] == 0:
            silent += 1
        if silent >= 64:
            print(f"  the candidate holds {silent} frames of silence there")
            c += silent
        window = cand[c:c + 256]
        found = find_frames(ref, window, r) if len(window) == 256 else None
        if found is None:
            print("  what the candidate holds next is found nowhere in the reference")
            return
        if found != r:
            what = "skips" if found > r else "plays again"
            print(f"  the candidate {what} {abs(found - r)} frames of the reference and goes on from "
                  f"reference frame {found}")
        r = found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("reference")
    parser.add_argument("candidate")
    parser.add_argument("--raw", action="store_true")
    parser.add_argument("--max-diff", type=int, default=4)
    parser.add_argument("--min-snr", type=float, default=100.0)
    args = parser.parse_args()

    reference = wav_samples(args.reference)
    if args.raw:
        with open(args.candidate, "rb") as f:
            candidate = raw_samples(f.read())
    else:
        candidate = wav_samples(args.candidate)

    ref_start, cand_start = first_sound(reference), first_sound(candidate)
    ref_end = last_sound(reference)
    if ref_end <= ref_start:
        sys.exit(f"{args.reference}: silent")
    length = ref_end - ref_start
    if len(candidate) - cand_start < length:
        print(f"FAIL: the candidate holds {(len(candidate) - cand_start) // 2} frames of sound, "
              f"the reference {length // 2}")
        return 1

    signal = noise = 0
    largest = differing = 0
    for i in range(length):
        r = reference[ref_start + i]
        d = candidate[cand_start + i] - r
        signal += r * r
        if d:
            noise += d * d
            differing += 1
            largest = max(largest, abs(d))
    snr = math.inf if noise == 0 else 10 * math.log10(signal / noise)
    print(f"{length // 2} frames compared (reference from frame {ref_start // 2}, candidate from "
          f"frame {cand_start // 2}): {differing} samples differ, largest difference {largest}, "
          f"SNR {'inf' if snr == math.inf else f'{snr:.1f}'} dB")
    if largest > args.max_diff or snr < args.min_snr:
        print(f"FAIL: allowed are differences up to {args.max_diff} and an SNR of {args.min_snr} dB or more")
        describe_parting(reference, candidate, ref_start, cand_start, length)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
