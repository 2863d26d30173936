#!/usr/bin/env python3
"""Writes songs/song.json: the program's song, composed here as readable Python.

Run from the repository root: python3 tools/compose_song.py [--numeric tests/songs/song.numeric.json]
(it needs build/tonegraph-render, whose converter writes the song in the readable form).
The piece is in E minor at 230 BPM (rows are sixteenths; the music is felt in half time, so a
64-row pattern is two bars). The harmony cycles Em - C - G - D, one chord per order position.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

POSITIONS = 55
ROWS = 64

# ---------------------------------------------------------------------------------------------
# Module builders: each returns (type code, parameter list).

def spectral(coarse=0, fine=0.0, unison=0, detune=0.0, spread=0.0, mode=0, stereo=0, profile=0,
             bandwidth=4.0, bw_exp=1.0, bw_oct=0.0, log_harm=0, scatter=0.0, scatter_exp=1.0, seed=1,
             stretch=0.0, stages=()):
    stages = list(stages) + [(0, 0, 0, 0)] * (7 - len(stages))
    values = [coarse, fine, unison, detune, spread, mode, stereo, profile, bandwidth, bw_exp, bw_oct,
              log_harm, scatter, scatter_exp, seed, stretch]
    for op, a, b, c in stages:
        values += [op, a, b, c]
    return 16, values

def first(values, count):
    """The first count values, the rest sent as 0: a module behaves the same with a parameter never
    sent and one sent as 0, and song files list every parameter."""
    return values[:count] + [0] * (len(values) - count)

def analog(waveform, coarse=0, fine=0.0, pw=0.0, noise_type=0, colour=0.0, phase_noise=0.0, count=7):
    return 0, first([waveform, coarse, fine, pw, noise_type, colour, phase_noise], count)

def vfilter(ftype, slope, cutoff, peak=0.0, shape=0.0, bandwidth=1.0, count=6):
    return 1, first([ftype, slope, cutoff, peak, shape, bandwidth], count)

def envamp(attack, decay, sustain_db, release, attack_curve=0.3, decay_curve=0.8, release_curve=0.8,
           hold=0.0, count=15):
    # exponential curves, release that reaches 0, plain sustain, no delays
    return 2, first([0, 1, 1, 1, attack, decay, sustain_db, release, 0, hold, attack_curve, decay_curve,
               release_curve, 0, 0], count)

def envelope(attack, decay, sustain, release, attack_curve=0.3, decay_curve=0.8, release_curve=0.8,
             count=15):
    return 1, first([0, 1, 1, 1, attack, decay, sustain, release, 0, 0, attack_curve, decay_curve,
               release_curve, 0, 0], count)

def gain4(l1=0.0, l2=0.0, l3=0.0, l4=0.0):
    return 3, [l1, l2, l3, l4]

def gain1(level=0.0):
    return 5, [level]

def pan(position, law=2):
    return 6, [position, law]

def eq(low_db, high_db, low_hz, high_hz):
    return 13, [low_db, high_db, low_hz, high_hz]

def shaper(curve, drive, level, hardness=0.0, count=4):
    return 15, first([curve, drive, level, hardness], count)

def delay(sync, time, feedback, dry, wet, routing=0, hp=1, hp_note=48.0, lp=1, lp_note=110.0, count=10):
    return 10, first([sync, time, feedback, dry, wet, routing, hp, hp_note, lp, lp_note], count)

def reverb(size, low_decay, high_decay, dry=0.0, wet=-12.0, matrix=1, preset=0, sweep_rate=0.3,
           sweep_depth=0.002, in_angle=30.0, out_angle=60.0):
    return 12, [preset, matrix, size, low_decay, high_decay, sweep_rate, sweep_depth, in_angle,
                out_angle, dry, wet]

def chorus(copies=2, centre=0.012, depth=0.003, rate=0.4, spread=0.5, offset=0.5, noise=0.0005,
           dry=0.0, wet=-4.0, noise_rate=2.0, roughness=0.5):
    return 11, [copies, centre, depth, rate, spread, offset, noise, dry, wet, noise_rate, roughness]

def lfo(waveform, sync, rate, amplitude, phase=0.0, fm=0.0, am=0.0, pm=0.0, count=8):
    return 0, first([waveform, sync, rate, amplitude, phase, fm, am, pm], count)

def sample_hold(sync, rate, amplitude):
    return 2, [sync, rate, amplitude]

VELOCITY = (6, [])
VOICE_INPUT = (4, [])
CHANNEL_SPLIT = (7, [])

def entry(slot, module, inputs=(), routes=()):
    """inputs: (input, from slot[, output]); routes: (target, amount)."""
    kind, params = module
    e = {"slot": slot, "type": kind, "parameters": [float(v) for v in params]}
    if inputs:
        e["connections"] = [{"input": c[0], "from": c[1], "output": c[2] if len(c) > 2 else 0}
                            for c in inputs]
    if routes:
        e["routes"] = [{"target": t, "amount": a} for t, a in routes]
    return e

def chain(*slots_modules, first_from=0):
    """A straight voice or effect chain: each module's input 0 takes the previous slot."""
    out, previous = [], first_from
    for slot, module in slots_modules:
        out.append(entry(slot, module, [(0, previous)]))
        previous = slot
    return out

# Spectrum programs (operator, a, b, c); see the operator table: 1 add series, 2 odd series,
# 9 tilt above, 4 add partial, 27 alternating series, 8 random gain, 6 drop every m-th.
SAW = [(1, 0, 0, 0)]
SAW_SOFT = [(1, 0, 0, 0), (9, 3, -4, 0)]
SQUARE_SOFT = [(2, 0, 0, 0), (9, 2, -6, 0)]
PAD_SPECTRUM = [(1, 0, -3, 0), (2, 0, -6, 0), (9, 4, -9, 0), (8, 7, -6, 0)]
BELL_SPECTRUM = [(27, 0, 0, 0), (4, 3, -8, 0), (4, 7, -14, 0), (9, 8, -12, 0)]
SOLO_SPECTRUM = [(1, 0, 0, 0), (6, 1, 2, 0), (4, 1, -6, 0), (9, 5, -5, 0)]
SUPERSAW = [(1, 0, 0, 0), (9, 6, -6, 0), (8, 11, -3, 0)]

# ---------------------------------------------------------------------------------------------
# The fourteen instruments.

def track_lead():
    """Track 0: the plucked ostinato that runs through the whole piece."""
    voice = [
        entry(0, spectral(unison=1, detune=0.9, stages=SAW_SOFT + [(4, 1, -3, 0)])),
        entry(5, (1, [0, 2, 96, 6.9767, 1, 4]), [(0, 0)]),
        entry(17, envamp(0.003, 0.32, -22.0, 0.18, decay_curve=0.85), [(0, 5)]),
        entry(21, pan(0.5, 2), [(0, 17)]),
        entry(32, gain4(-40.0, 2.0, -40.0, -40.0), [(1, 21)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(2, chorus(copies=2, centre=0.009, depth=0.002, rate=0.33, wet=-5.0), [(0, 0)]),
        entry(6, (1, [0, 1, 62.0, 2.0, 1.0, 2.0]), [(0, 2)]),
        entry(10, delay(13, 0.0, -14.0, 0.0, -11.0, routing=2, hp_note=55.0, lp_note=100.0), [(0, 6)]),
        entry(14, reverb(26.0, -20.0, -34.0, dry=0.0, wet=-15.0, matrix=2), [(0, 10)]),
        entry(18, CHANNEL_SPLIT, [(0, 14)]),
        entry(23, delay(0, 0.017, -400.0, -400.0, 0.0, hp=0, lp=1, lp_note=118.0), [(0, 18, 1)]),
        entry(26, gain4(-40.0, -40.0, 0.0, 0.0), [(2, 18, 0), (3, 23)]),
        entry(29, gain1(6.35), [(0, 26)]),
    ]
    control = [
        # one slow arc over the whole piece: the filter opens towards the middle and closes again
        entry(0, lfo(0, 0, 1.0 / 229.6, 1.0), routes=[(1006001, 37.44)]),
        # a half-note pump: the mix dips right on each beat of the half-time feel and recovers; the
        # phase starts the dip 10 degrees early so that it is down when the notes on the beat start
        entry(4, lfo(3, 6, 0.0, 1.0, phase=10.0), routes=[(1026003, -9.44), (1026004, -9.68), (1029001, -3.2)]),
    ]
    return voice, inst, control

def track_bass():
    voice = [
        entry(0, spectral(unison=1, detune=0.4, stages=SAW + [(4, 0, 2, 0)])),
        entry(4, vfilter(0, 2, 40.0, 4.0, 0.6, 1.5), [(0, 0)]),
        entry(8, shaper(0, 6.0, -5.0, 0.0), [(0, 4)]),
        entry(12, eq(3.0, -6.0, 90.0, 2500.0), [(0, 8)]),
        entry(17, envamp(0.002, 0.25, -8.0, 0.07, decay_curve=0.7), [(0, 12)]),
        entry(32, gain4(-3.0, -40.0, -40.0, -40.0), [(0, 17)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(4, eq(2.0, -3.0, 70.0, 4000.0), [(0, 0)]),
        entry(8, shaper(0, 6.0, -4.0, 0.2), [(0, 4)]),  # soft clipper on the bass's peaks
        entry(12, vfilter(1, 1, 20.0, 0.0, 0.0, count=5), [(0, 8)]),
        entry(16, pan(0.5, 2), [(0, 12)]),
        entry(29, gain1(7.85), [(0, 16)]),
    ]
    control = [entry(16, envelope(0.001, 0.22, 0.15, 0.08), routes=[(4001, 34.0)])]
    return voice, inst, control

def track_kick():
    voice = [
        entry(0, spectral(coarse=24, stages=[(4, 0, 0, 0), (4, 1, -24, 0)])),
        entry(4, vfilter(0, 1, 70.0, 2.0, 0.5, 1.0), [(0, 0)]),
        entry(17, envamp(0.0005, 0.42, -60.0, 0.05, decay_curve=0.9, hold=0.02), [(0, 4)]),
        entry(32, gain4(0.0, -40.0, -40.0, -40.0), [(0, 17)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(4, eq(3.0, -3.0, 70.0, 5000.0), [(0, 0)]),
        # soft clipper: the kick's attack held the whole mix's peaks
        entry(8, shaper(0, 5.0, -5.0, count=3), [(0, 4)]),
        entry(12, reverb(6.0, -60.0, -90.0, dry=0.0, wet=-24.0, matrix=11), [(0, 8)]),
        entry(29, gain1(3.85), [(0, 12)]),
    ]
    control = [
        entry(16, envelope(0.0005, 0.045, 0.0, 0.02, decay_curve=0.7), routes=[(1, 30.0)]),
        entry(20, envelope(0.0005, 0.02, 0.0, 0.02), routes=[(4001, 14.0)]),
    ]
    return voice, inst, control

def track_snare():
    voice = [
        entry(0, spectral(stages=[(4, 0, 0, 0), (4, 1, -8, 0), (4, 2, -14, 0)])),
        entry(1, spectral(coarse=24, mode=1, stereo=1, bandwidth=900.0, bw_exp=0.3, seed=3,
                          stages=[(10, 0, -6, 0), (9, 2, -3, 0)])),
        entry(4, vfilter(2, 1, 98.0, 3.0, 0.5, 1.8), [(0, 1)]),
        entry(8, envamp(0.0005, 0.09, -60.0, 0.04, decay_curve=0.85), [(0, 0)]),
        entry(12, envamp(0.0005, 0.2, -60.0, 0.06, decay_curve=0.8), [(0, 4)]),
        # soft clippers on both halves: the snare lands with the kick and their peaks add
        entry(16, shaper(0, 10.0, -10.0, 0.0), [(0, 12)]),
        entry(20, shaper(0, 10.0, -10.0, 0.0), [(0, 8)]),
        entry(24, pan(0.52, 2), [(0, 16)]),
        entry(32, gain4(3.0, 6.0, -40.0, -40.0), [(0, 20), (1, 24)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(4, reverb(14.0, -30.0, -50.0, dry=0.0, wet=-13.0, matrix=3), [(0, 0)]),
        entry(29, gain1(6.45), [(0, 4)]),
    ]
    return voice, inst, []

def track_pad():
    voice = [
        # one copy: the two copies of the stereo spread cancel each other in mono; the chorus and
        # the reverb give the width
        entry(0, spectral(mode=1, stereo=0, bandwidth=6.0, bw_exp=0.85, bw_oct=0.2, seed=7,
                          stages=PAD_SPECTRUM)),
        entry(4, vfilter(0, 1, 70.0, 2.0, 0.5, 2.0), [(0, 0)]),
        entry(17, envamp(0.9, 1.2, -4.0, 1.6, attack_curve=0.2, decay_curve=0.6, release_curve=0.85), [(0, 4)]),
        entry(32, gain4(-8.0, -40.0, -40.0, -40.0), [(0, 17)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(2, chorus(copies=3, centre=0.015, depth=0.004, rate=0.21, wet=-3.0), [(0, 0)]),
        entry(6, vfilter(1, 1, 45.0, 1.0, 0.5, 1.0), [(0, 2)]),
        entry(10, delay(10, 0.0, -12.0, 0.0, -16.0, routing=3, hp_note=60.0, lp_note=96.0), [(0, 6)]),
        entry(14, reverb(40.0, -14.0, -26.0, dry=0.0, wet=-9.0, matrix=5), [(0, 10)]),
        entry(18, shaper(0, 0.0, 8.0, 0.0), [(0, 14)]),
        entry(29, gain1(8.35), [(0, 18)]),
    ]
    control = [
        entry(16, envelope(1.4, 2.0, 0.6, 1.5), routes=[(4001, 20.0)]),
        entry(20, lfo(0, 0, 0.13, 1.0, phase=90.0), routes=[(4001, 9.0)]),
    ]
    return voice, inst, control

def track_hats():
    voice = [
        entry(0, spectral(coarse=12, mode=1, stereo=0, bandwidth=1500.0, bw_exp=0.2, seed=5,
                          stages=[(10, 0, -6, 0), (8, 9, -6, 0)])),
        entry(4, vfilter(1, 2, 104.0, 4.0, 0.5, 1.0), [(0, 0)]),
        entry(8, envamp(0.0005, 0.045, -60.0, 0.03, decay_curve=0.9), [(0, 4)]),
        entry(12, eq(-6.0, 3.0, 2000.0, 9000.0), [(0, 8)]),
        entry(16, pan(0.62, 2), [(0, 12)]),
        entry(20, shaper(0, 8.0, -8.0, 0.0), [(0, 16)]),  # clips the open hats' peaks
        entry(24, vfilter(0, 1, 128.0, 0.0, 0.0, 1.0), [(0, 20)]),
        entry(32, gain4(6.0, -40.0, -40.0, -40.0), [(0, 24)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(2, chorus(copies=2, centre=0.004, depth=0.001, rate=0.7, wet=-8.0), [(0, 0)]),
        entry(6, shaper(1, 1.0, -1.0, 0.0), [(0, 2)]),
        entry(10, delay(4, 0.0, -30.0, 0.0, -18.0, routing=2, hp_note=80.0, lp_note=120.0), [(0, 6)]),
        entry(14, pan(0.55, 2), [(0, 10)]),
        entry(18, vfilter(0, 0, 130.0, 0.0, 0.0, 1.0), [(0, 14)]),
        entry(22, gain4(9.0, -40.0, -40.0, -40.0), [(0, 18)]),
        entry(29, gain1(7.65), [(0, 22)]),
    ]
    return voice, inst, []

def track_perc():
    voice = [
        entry(0, spectral(stages=[(4, 0, 0, 0), (4, 2, -10, 0), (4, 4, -18, 0)])),
        entry(1, analog(2, noise_type=1, colour=-3.0)),
        entry(4, vfilter(2, 1, 90.0, 2.0, 0.5, 1.5), [(0, 1)]),
        entry(8, envamp(0.0008, 0.16, -60.0, 0.05, decay_curve=0.85), [(0, 0)]),
        entry(12, envamp(0.0005, 0.05, -60.0, 0.03, decay_curve=0.9), [(0, 4)]),
        entry(32, gain4(3.0, -5.0, -40.0, -40.0), [(0, 8), (1, 12)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(10, delay(13, 0.0, -22.0, 0.0, -12.0, routing=2, hp_note=60.0, lp_note=100.0), [(0, 0)]),
        entry(29, gain1(2.25), [(0, 10)]),
    ]
    return voice, inst, []

def track_bell():
    voice = [
        entry(0, spectral(stretch=0.035, stages=BELL_SPECTRUM)),
        entry(17, envamp(0.001, 0.7, -30.0, 0.5, decay_curve=0.9), [(0, 0)]),
        entry(21, vfilter(2, 1, 100.0, 3.0, 0.5, 1.0), [(0, 17)]),
        entry(32, gain4(-5.0, -10.0, -40.0, -40.0), [(0, 17), (1, 21)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(10, delay(13, 0.0, -16.0, 0.0, -10.0, routing=3, hp_note=62.0, lp_note=104.0), [(0, 0)]),
        entry(14, reverb(34.0, -16.0, -30.0, dry=0.0, wet=-10.0, matrix=7), [(0, 10)]),
        entry(29, gain1(6.35), [(0, 14)]),
    ]
    return voice, inst, []

def track_counter():
    voice = [
        entry(0, spectral(unison=1, detune=0.6, stages=SQUARE_SOFT + [(1, 0, -6, 0)])),
        entry(4, vfilter(0, 2, 66.0, 5.0, 0.7, 1.2), [(0, 0)]),
        entry(8, shaper(1, 4.0, -4.0, 0.3), [(0, 4)]),
        entry(17, envamp(0.01, 0.4, -6.0, 0.25, decay_curve=0.6), [(0, 8)]),
        entry(32, gain4(-10.0, -40.0, -40.0, -40.0), [(0, 17)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(2, eq(-4.0, -2.0, 180.0, 5000.0), [(0, 0)]),
        entry(6, chorus(copies=2, centre=0.007, depth=0.0015, rate=0.5, wet=-6.0), [(0, 2)]),
        entry(10, vfilter(1, 0, 45.0, 0.0, 0.0, 1.0, count=3), [(0, 6)]),
        entry(14, delay(13, 0.0, -16.0, 0.0, -12.0, routing=2, hp_note=60.0, lp_note=100.0), [(0, 10)]),
        entry(18, reverb(30.0, -18.0, -32.0, dry=0.0, wet=-13.0, matrix=4), [(0, 14)]),
        entry(22, gain4(6.0, -40.0, -40.0, -40.0), [(0, 18)]),
        entry(29, gain1(3.75), [(0, 22)]),
    ]
    control = [
        entry(16, envelope(0.005, 0.5, 0.3, 0.3), routes=[(4001, 30.0)]),
        entry(20, lfo(0, 0, 5.2, 0.25, 0.0, 0.0, 0.5, 0.0), [(1, 16)], routes=[(1, 0.4)]),
    ]
    return voice, inst, control

def track_keys():
    voice = [
        entry(0, spectral(unison=1, detune=0.5, stages=[(27, 0, 0, 0), (4, 1, -4, 0), (9, 4, -10, 0)])),
        entry(4, vfilter(0, 1, 62.0, 3.0, 0.5, 1.0), [(0, 0)]),
        entry(17, envamp(0.002, 0.35, -40.0, 0.15, decay_curve=0.85), [(0, 4)]),
        entry(32, gain4(-14.0, -40.0, -40.0, -40.0), [(0, 17)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(2, chorus(copies=2, centre=0.006, depth=0.002, rate=0.8, wet=-4.0), [(0, 0)]),
        entry(6, reverb(22.0, -22.0, -40.0, dry=0.0, wet=-12.0, matrix=6), [(0, 2)]),
        entry(29, gain1(6.65), [(0, 6)]),
    ]
    control = [entry(16, VELOCITY, routes=[(4001, 36.0)])]
    return voice, inst, control

def track_stabs():
    voice = [
        entry(0, spectral(unison=4, detune=1.3, spread=0.5, stages=SUPERSAW)),
        entry(4, vfilter(0, 2, 60.0, 4.0, 0.6, 1.5), [(0, 0)]),
        entry(8, envamp(0.002, 0.22, -30.0, 0.12, decay_curve=0.8), [(0, 4)]),
        # the soft clipper after the envelope takes the edge off each stab's attack
        entry(17, shaper(0, 11.0, -4.7, 0.0), [(0, 8)]),
        entry(32, gain4(-9.0, -40.0, -40.0, -40.0), [(0, 17)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(2, chorus(copies=2, centre=0.01, depth=0.002, rate=0.3, wet=-6.0), [(0, 0)]),
        entry(6, eq(-5.0, -3.0, 250.0, 6000.0), [(0, 2)]),
        entry(10, delay(13, 0.0, -18.0, 0.0, -13.0, routing=3, hp_note=60.0, lp_note=100.0), [(0, 6)]),
        entry(14, reverb(28.0, -20.0, -36.0, dry=0.0, wet=-12.0, matrix=8), [(0, 10)]),
        entry(18, pan(0.35, 2), [(0, 14)]),
        entry(29, gain1(6.75), [(0, 18)]),
    ]
    control = [
        entry(0, lfo(0, 8, 0.0, 1.0), routes=[(1018001, 0.3)]),
        entry(16, envelope(0.001, 0.18, 0.0, 0.1), routes=[(4001, 47.84)]),
    ]
    return voice, inst, control

def track_shaker():
    voice = [
        entry(0, spectral(coarse=12, mode=1, stereo=1, bandwidth=1200.0, bw_exp=0.2, seed=9,
                          stages=[(10, 0, -6, 0), (8, 13, -6, 0)])),
        entry(4, vfilter(2, 1, 100.0, 2.0, 0.5, 1.0), [(0, 0)]),
        entry(17, envamp(0.004, 0.06, -60.0, 0.03, attack_curve=0.1, decay_curve=0.85), [(0, 4)]),
        entry(32, gain4(0.0, -40.0, -40.0, -40.0), [(0, 17)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(2, chorus(copies=2, centre=0.005, depth=0.001, rate=0.9, wet=-6.0), [(0, 0)]),
        entry(6, pan(0.38, 2), [(0, 2)]),
        entry(10, delay(4, 0.0, -40.0, 0.0, -20.0, routing=3, hp_note=80.0, lp_note=118.0), [(0, 6)]),
        entry(29, gain1(5.95), [(0, 10)]),
    ]
    control = [
        entry(16, envelope(0.001, 0.04, 0.0, 0.02), routes=[(4001, 12.0)]),
        entry(20, sample_hold(0, 7.0, 0.25), routes=[(4001, -30.24)]),
    ]
    return voice, inst, control

def track_fx():
    voice = [
        entry(0, spectral(mode=1, stereo=0, bandwidth=600.0, bw_exp=0.3, seed=11,
                          stages=[(10, 0, -6, 0), (9, 3, -4, 0)])),
        entry(4, vfilter(2, 1, 60.0, 6.0, 0.8, 1.2), [(0, 0)]),
        entry(17, envamp(2.6, 0.2, -3.0, 0.6, attack_curve=0.5, release_curve=0.9), [(0, 4)]),
        entry(32, gain4(-3.0, -40.0, -40.0, -40.0), [(0, 17)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(2, vfilter(1, 1, 40.0, 0.0, 0.0, 1.0), [(0, 0)]),
        entry(6, chorus(copies=2, centre=0.02, depth=0.006, rate=0.17, wet=-4.0), [(0, 2)]),
        entry(10, pan(0.3, 2), [(0, 6)]),
        entry(14, delay(10, 0.0, -20.0, 0.0, -14.0, routing=2, hp_note=60.0, lp_note=110.0), [(0, 10)]),
        entry(18, reverb(45.0, -14.0, -24.0, dry=0.0, wet=-8.0, matrix=9), [(0, 14)]),
        entry(29, gain1(3.65), [(0, 18)]),
    ]
    control = [
        entry(0, lfo(1, 7, 0.0, 1.0), routes=[(1010001, 0.4)]),
        entry(16, envelope(2.8, 0.3, 0.8, 0.6, attack_curve=0.6), routes=[(4001, 40.0)]),
    ]
    return voice, inst, control

def track_solo():
    voice = [
        entry(0, spectral(unison=3, detune=0.7, stages=SOLO_SPECTRUM)),
        entry(1, spectral(coarse=12, fine=0.05, stages=SQUARE_SOFT)),
        entry(3, gain4(0.0, -9.0, -40.0, -40.0), [(0, 0), (1, 1)]),
        entry(4, vfilter(0, 2, 84.0, 4.0, 0.6, 1.5), [(0, 3)]),
        entry(17, envamp(0.012, 0.4, -5.0, 0.35, decay_curve=0.6), [(0, 4)]),
        entry(21, eq(-3.0, -2.0, 200.0, 7000.0), [(0, 17)]),
        entry(32, gain4(-13.0, -40.0, -40.0, -40.0), [(0, 21)]),
    ]
    inst = [
        entry(0, VOICE_INPUT),
        entry(2, chorus(copies=2, centre=0.008, depth=0.002, rate=0.45, wet=-6.0), [(0, 0)]),
        entry(6, delay(13, 0.0, -12.0, 0.0, -9.0, routing=2, hp_note=60.0, lp_note=104.0), [(0, 2)]),
        entry(10, reverb(38.0, -15.0, -28.0, dry=0.0, wet=-9.0, matrix=10), [(0, 6)]),
        entry(29, gain1(-1.05), [(0, 10)]),
    ]
    control = [
        # vibrato that fades in over each held note: the envelope scales the LFO's amplitude
        entry(16, envelope(0.6, 0.1, 1.0, 0.3, attack_curve=0.4)),
        entry(20, lfo(0, 0, 5.5, 1.0, 0.0, 0.0, 1.0, 0.0), [(1, 16)], routes=[(1, 0.45)]),
    ]
    return voice, inst, control

TRACK_BUILDERS = [track_lead, track_bass, track_kick, track_snare, track_pad, track_hats, track_perc,
                  track_bell, track_counter, track_keys, track_stabs, track_shaker, track_fx,
                  track_solo]
TRACK_NAMES = ["lead ostinato", "bass", "kick", "snare", "pad", "hats", "percussion", "bell",
               "counter melody", "keys", "stabs", "shaker", "fx sweeps", "break solo"]
VELOCITY_GAIN_OFF = {2, 11, 12}

# ---------------------------------------------------------------------------------------------
# Patterns. A pattern is written as a list of (row, key, velocity, length) and stored with deltas.

E, FS, G, A, B, C, D = 4, 6, 7, 9, 11, 0, 2  # pitch classes
CHORDS = [("Em", 40, [52, 55, 59]), ("C", 36, [48, 52, 55]), ("G", 43, [50, 55, 59]),
          ("D", 38, [50, 54, 57])]  # name, bass root (E2 = 40), pad triad

def n(row, key, velocity, length):
    return (row, key, velocity, length)

PATTERNS = {}  # name -> list of notes by row

# Track 0's ostinato (the first five notes are fixed by the song's opening).
PATTERNS["lead"] = [n(0, 62, 111, 6), n(6, 64, 113, 2), n(8, 71, 107, 2), n(12, 64, 117, 2),
                    n(14, 62, 115, 2), n(16, 59, 104, 4), n(20, 64, 109, 2), n(22, 67, 103, 2),
                    n(24, 71, 112, 4), n(28, 69, 101, 2), n(30, 67, 99, 2), n(32, 62, 110, 6),
                    n(38, 64, 106, 2), n(40, 71, 104, 2), n(44, 64, 113, 2), n(46, 66, 100, 2),
                    n(48, 67, 108, 4), n(52, 64, 102, 4), n(56, 62, 97, 4)]
PATTERNS["lead end"] = PATTERNS["lead"][:3]

# Stabs: fourths on the off-beats (opening fixed by the song).
PATTERNS["stabs"] = [n(0, 57, 117, 2), n(0, 52, 107, 2), n(8, 57, 107, 2), n(8, 52, 107, 2),
                     n(14, 59, 98, 2), n(14, 54, 96, 2), n(24, 57, 112, 2), n(24, 52, 104, 2),
                     n(32, 57, 116, 2), n(32, 52, 106, 2), n(40, 57, 104, 2), n(40, 52, 100, 2),
                     n(46, 55, 100, 2), n(46, 50, 96, 2), n(56, 54, 108, 3), n(56, 50, 100, 3)]
PATTERNS["stabs sparse"] = [n(0, 57, 112, 3), n(0, 52, 104, 3), n(24, 59, 100, 2), n(24, 54, 96, 2),
                            n(32, 57, 110, 3), n(32, 52, 102, 3), n(56, 55, 100, 3), n(56, 50, 96, 3)]

# Drums (half-time feel: a beat is eight rows).
PATTERNS["kick"] = [n(r, 4, 120, 2) for r in range(0, 64, 8)]
PATTERNS["kick fill"] = [n(r, 4, 120, 2) for r in (0, 8, 16, 24, 32, 40, 48, 52, 56, 60)]
PATTERNS["kick sparse"] = [n(0, 4, 120, 2), n(24, 4, 120, 2), n(32, 4, 120, 2), n(56, 4, 120, 2)]
PATTERNS["snare"] = [n(r, 52, 118, 2) for r in (8, 24, 40, 56)]
PATTERNS["snare fill"] = [n(8, 52, 118, 2), n(24, 52, 118, 2), n(40, 52, 116, 2), n(50, 52, 70, 1),
                          n(52, 52, 90, 1), n(54, 52, 100, 1), n(56, 52, 120, 2), n(60, 52, 104, 1),
                          n(62, 52, 112, 1)]
PATTERNS["snare roll"] = [n(r, 52, 40 + r, 1) for r in range(0, 64, 4)] + [n(r, 52, 90 + r // 2, 1)
                                                                          for r in (50, 54, 58, 62)]
PATTERNS["snare roll"].sort()
PATTERNS["hats"] = [n(r, 72, 100 if r % 8 == 4 else 40, 1) for r in range(0, 64, 2)]
PATTERNS["hats offbeat"] = [n(r, 72, 96, 1) for r in range(4, 64, 8)]
PATTERNS["hats intro"] = [n(r, 72, 1 + r, 1) for r in range(4, 64, 8)]
PATTERNS["perc"] = [n(6, 64, 90, 2), n(10, 59, 80, 2), n(22, 64, 96, 2), n(30, 57, 70, 1),
                    n(38, 64, 88, 2), n(42, 59, 84, 2), n(54, 62, 92, 2), n(58, 57, 76, 2)]
PATTERNS["perc b"] = [n(6, 64, 90, 2), n(14, 62, 76, 1), n(22, 59, 96, 2), n(26, 57, 80, 2),
                      n(38, 64, 88, 2), n(46, 62, 84, 1), n(54, 59, 92, 2), n(60, 55, 70, 2)]
PATTERNS["shaker"] = [n(r, 80, 120 if r % 8 == 4 else (70 if r % 4 == 2 else 45), 1)
                      for r in range(2, 64, 2)]
PATTERNS["shaker light"] = [n(r, 80, 60 if r % 8 == 4 else 30, 1) for r in range(4, 64, 4)]
PATTERNS["riser"] = [n(0, 48, 110, 48), n(52, 43, 127, 12)]
PATTERNS["impact"] = [n(0, 40, 127, 20)]

# Bass, pad, keys and bell follow the chord of their order position.
for index, (name, root, triad) in enumerate(CHORDS):
    low = root
    PATTERNS["bass " + name] = [n(0, low, 120, 6), n(6, low + 12, 90, 2), n(8, low, 110, 3),
                                n(12, low + 12, 84, 2), n(16, low, 116, 6), n(22, low + 12, 88, 2),
                                n(24, low, 108, 3), n(28, low + 7, 92, 2), n(32, low, 120, 6),
                                n(38, low + 12, 90, 2), n(40, low, 110, 3), n(44, low + 12, 84, 2),
                                n(48, low, 114, 4), n(52, low + 10 if name != "D" else low + 12, 96, 2),
                                n(56, low + 7, 104, 4), n(60, low + 12, 88, 2)]
    PATTERNS["bass long " + name] = [n(0, low, 100, 30), n(32, low, 96, 28)]
    PATTERNS["pad " + name] = [n(0, triad[0], 90, 46), n(0, triad[2], 84, 47), n(1, triad[1] + 12, 80, 46)]
    PATTERNS["keys " + name] = [n(r, triad[k] + 12, 100 if r % 16 == 4 else 80, 2)
                                for r in (4, 12, 20, 28, 36, 44, 52, 60) for k in (0, 1)][:16]
    arp = [triad[0] + 24, triad[1] + 24, triad[2] + 24, triad[1] + 24]
    PATTERNS["bell " + name] = [n(r, arp[(r // 4) % 4], 96 - (r % 8) * 4, 3) for r in range(0, 64, 6)]

# Counter melody (main parts), eight two-bar phrases over the four chords.
PATTERNS["melody 1"] = [n(0, 71, 110, 12), n(12, 72, 100, 4), n(16, 74, 106, 8), n(24, 72, 96, 4),
                        n(28, 71, 100, 4), n(32, 67, 104, 16), n(48, 69, 96, 6), n(56, 71, 100, 8)]
PATTERNS["melody 2"] = [n(0, 72, 108, 12), n(12, 71, 96, 4), n(16, 67, 104, 8), n(24, 64, 98, 8),
                        n(32, 67, 106, 12), n(44, 69, 96, 4), n(48, 71, 100, 16)]
PATTERNS["melody 3"] = [n(0, 74, 112, 8), n(8, 71, 100, 8), n(16, 74, 108, 4), n(20, 76, 100, 4),
                        n(24, 79, 114, 12), n(36, 78, 100, 4), n(40, 74, 104, 8), n(48, 71, 100, 16)]
PATTERNS["melody 4"] = [n(0, 69, 106, 12), n(12, 71, 96, 4), n(16, 72, 104, 8), n(24, 74, 100, 8),
                        n(32, 78, 110, 12), n(44, 76, 98, 4), n(48, 74, 104, 8), n(56, 78, 100, 8)]
PATTERNS["melody 5"] = [n(0, 79, 116, 16), n(16, 78, 104, 8), n(24, 76, 100, 8), n(32, 74, 108, 12),
                        n(44, 76, 98, 4), n(48, 79, 110, 16)]
PATTERNS["melody 6"] = [n(0, 79, 112, 8), n(8, 76, 100, 8), n(16, 72, 104, 16), n(32, 74, 106, 8),
                        n(40, 76, 100, 8), n(48, 79, 108, 16)]
PATTERNS["melody 7"] = [n(0, 83, 118, 12), n(12, 81, 100, 4), n(16, 79, 106, 8), n(24, 78, 98, 8),
                        n(32, 79, 110, 8), n(40, 81, 100, 8), n(48, 83, 112, 16)]
PATTERNS["melody 8"] = [n(0, 81, 112, 8), n(8, 78, 100, 8), n(16, 74, 104, 8), n(24, 78, 100, 8),
                        n(32, 86, 120, 16), n(48, 78, 100, 8), n(56, 74, 96, 8)]

# The break solo (track 13, one position over C): note-ons at 0..50, the last ends at 53.
PATTERNS["solo"] = [n(0, 76, 112, 6), n(6, 79, 104, 2), n(8, 84, 116, 8), n(16, 83, 104, 2),
                    n(18, 79, 100, 2), n(20, 76, 104, 4), n(24, 72, 108, 6), n(30, 74, 98, 2),
                    n(32, 76, 110, 8), n(40, 79, 104, 4), n(44, 74, 100, 4), n(48, 72, 96, 2),
                    n(50, 71, 104, 3)]

# The ending: the last chord, held to row 28 of the last position.
PATTERNS["pad end"] = [n(0, 52, 96, 28), n(0, 59, 90, 27), n(1, 67, 84, 26)]
PATTERNS["bass end"] = [n(0, 28, 120, 28)]
PATTERNS["hats open"] = [n(r, 72, 110 if r % 8 == 4 else (60 if r % 4 == 2 else 30), 2 if r % 8 == 4 else 1)
                        for r in range(0, 64, 2)][:16] + [n(r, 72, 100, 2) for r in range(36, 60, 8)]
PATTERNS["perc fill"] = [n(r, k, v, 2) for r, k, v in ((0, 64, 100), (8, 62, 90), (16, 59, 96), (24, 57, 86),
                                                         (32, 64, 104), (40, 62, 92), (48, 59, 100), (56, 55, 110))]
for name, root, triad in CHORDS:
    low = root
    PATTERNS["bass drive " + name] = [n(r, low + (12 if r % 8 == 6 else 0), 120 if r % 8 == 0 else 92,
                                        2 if r % 8 == 6 else 5)
                                      for r in (0, 6, 8, 14, 16, 22, 24, 30, 32, 38, 40, 46, 48, 56)]
    PATTERNS["bell high " + name] = [n(r, [triad[2] + 24, triad[1] + 24, triad[0] + 24][(r // 6) % 3] ,
                                       100 - (r % 12) * 3, 3) for r in range(0, 64, 6)]
    PATTERNS["pad wide " + name] = [n(0, triad[0] - 12, 88, 46), n(0, triad[1], 82, 47), n(1, triad[2] + 12, 80, 46)]
PATTERNS["bell end"] = [n(0, 83, 90, 6), n(6, 79, 80, 6), n(12, 76, 70, 6), n(18, 71, 60, 8)]

# ---------------------------------------------------------------------------------------------
# Arrangement: which pattern each track plays at each order position.

def chord_name(position):
    return CHORDS[position % 4][0]

def arrangement():
    order = [[None] * POSITIONS for _ in range(14)]

    def put(track, positions, name):
        for p in positions:
            order[track][p] = name(p) if callable(name) else name

    INTRO, BUILD, MAIN_A, MAIN_B = range(0, 4), range(4, 8), range(8, 16), range(16, 24)
    BREAKDOWN, BREAK, BUILD2, RETURN = range(24, 29), [29], range(30, 34), range(34, 46)
    REPRISE, OUTRO, END = range(46, 50), range(50, 54), [54]
    GROOVE = list(MAIN_A) + list(MAIN_B) + list(RETURN) + list(REPRISE)

    put(0, range(0, 54), "lead")
    put(0, END, "lead end")
    # bass
    put(1, list(BUILD) + list(BREAKDOWN) + BREAK + list(OUTRO), lambda p: "bass long " + chord_name(p))
    put(1, list(GROOVE) + list(BUILD2), lambda p: "bass " + chord_name(p))
    put(1, END, "bass end")
    # drums
    put(2, GROOVE, "kick")
    put(2, [15, 23, 45, 49], "kick fill")
    put(2, list(range(30, 33)) + [50, 51], "kick sparse")
    put(3, GROOVE, "snare")
    put(3, [15, 23, 41, 45], "snare fill")
    put(3, [33], "snare roll")
    put(5, [4, 5, 27, 28], "hats intro")
    put(5, [6, 7, 30, 31, 32, 33, 50, 51], "hats offbeat")
    put(5, GROOVE, "hats")
    put(6, list(MAIN_A) + list(REPRISE), "perc")
    put(6, list(MAIN_B) + list(RETURN), "perc b")
    put(11, list(MAIN_B) + list(RETURN), "shaker")
    put(11, list(range(12, 16)) + list(REPRISE), "shaker light")
    # pads and harmony
    put(4, range(0, 54), lambda p: "pad " + chord_name(p))
    put(4, END, "pad end")
    put(9, list(MAIN_B) + list(BREAKDOWN) + list(range(38, 46)) + list(OUTRO),
        lambda p: "keys " + chord_name(p))
    put(7, list(range(20, 24)) + list(BREAKDOWN) + BREAK + list(range(40, 50)) + list(OUTRO),
        lambda p: "bell " + chord_name(p))
    put(7, END, "bell end")
    put(10, MAIN_A, "stabs")
    put(10, list(BUILD2) + list(REPRISE), "stabs sparse")
    put(10, RETURN, "stabs")
    # melodies
    put(8, MAIN_B, lambda p: "melody %d" % ((p - 16) % 8 + 1))
    put(8, RETURN, lambda p: "melody %d" % ((p - 32) % 8 + 1))
    # effects
    put(1, RETURN, lambda p: "bass drive " + chord_name(p))
    put(5, range(38, 46), "hats open")
    put(6, [23, 45], "perc fill")
    put(7, range(40, 50), lambda p: "bell high " + chord_name(p))
    put(4, RETURN, lambda p: "pad wide " + chord_name(p))
    put(12, [7, 28, 33], "riser")
    put(12, [8, 34, 42], "impact")
    put(13, BREAK, "solo")
    return order

# ---------------------------------------------------------------------------------------------
# Pattern numbering and the song file.

FIXED_NUMBERS = {"lead": 1, "lead end": 2, "stabs": 3, "solo": 17}
PATTERN_COUNT = 66

def number_patterns(order):
    used = []
    for track in order:
        for name in track:
            if name is not None and name not in used:
                used.append(name)
    numbers = dict(FIXED_NUMBERS)
    free = [p for p in range(1, 256) if p not in numbers.values()]
    for name in used:
        if name not in numbers:
            numbers[name] = free.pop(0)
    return numbers

def pattern_events(notes):
    events, previous = [], 0
    for row, key, velocity, length in sorted(notes, key=lambda x: x[0]):
        events.append({"delta": row - previous, "key": key, "velocity": velocity, "length": length})
        previous = row
    return events

def build_song():
    order = arrangement()
    numbers = number_patterns(order)
    count = max(numbers.values()) + 1
    patterns = [[] for _ in range(count)]
    for name, number in numbers.items():
        patterns[number] = pattern_events(PATTERNS[name])
    tracks = []
    for t, builder in enumerate(TRACK_BUILDERS):
        voice, inst, control = builder()
        tracks.append({
            "name": TRACK_NAMES[t],
            "voiceAudio": voice,
            "instrumentAudio": inst,
            "control": control,
            "settings": [0, 0.2, 0.5, 128, 0 if t in VELOCITY_GAIN_OFF else 1],
            "order": [numbers[name] if name is not None else 0 for name in order[t]],
        })
    return {"tempo": 230, "silenceThreshold": 5e-05, "orderLengths": [ROWS] * POSITIONS,
            "tracks": tracks, "patterns": patterns}

def report(song):
    totals = dict(entries=0, connections=0, parameters=0, routes=0)
    for t, track in enumerate(song["tracks"]):
        creations = conns = params = routes = 0
        for kind in ("voiceAudio", "instrumentAudio", "control"):
            for e in track[kind]:
                creations += 1
                conns += len(e.get("connections", []))
                params += len(e["parameters"])
                routes += len(e.get("routes", []))
        params += 5
        counts = [len(track["voiceAudio"]), len(track["instrumentAudio"]), len(track["control"])]
        print("track %2d %-15s counts %s events %d (c %d, conn %d, par %d, routes %d)" % (
            t, track["name"], counts, creations + conns + params + routes, creations, conns, params, routes))
        totals["entries"] += creations + 1
        totals["connections"] += conns
        totals["parameters"] += params
        totals["routes"] += routes
    events = sum(len(p) for p in song["patterns"])
    print(totals, "patterns", len(song["patterns"]), "events", events)
    # rows
    last_off = 0
    for t, track in enumerate(song["tracks"]):
        ons, offs = {}, {}
        for s, p in enumerate(track["order"]):
            row = s * ROWS
            for ev in song["patterns"][p]:
                row += ev["delta"]
                ons[row] = ons.get(row, 0) + 1
                offs[row + ev["length"]] = offs.get(row + ev["length"], 0) + 1
        if ons:
            last_off = max(last_off, max(offs))
            if max(ons.values()) > 2 or max(offs.values()) > 2:
                print("track", t, "too many in one row", max(ons.values()), max(offs.values()))
    print("last note-off", last_off)
    keys = [e["key"] for p in song["patterns"] for e in p]
    vels = [e["velocity"] for p in song["patterns"] for e in p]
    lens = [e["length"] for p in song["patterns"] for e in p]
    deltas = [e["delta"] for p in song["patterns"] for e in p]
    print("keys", min(keys), max(keys), "velocities", min(vels), max(vels), "lengths", min(lens),
          max(lens), "deltas", min(deltas), max(deltas))

def readable_text(song, numbers, render_tool):
    """The song in the readable form, by the render tool's converter (which names every kind and
    parameter from the modules' own declarations), with the patterns named as they are here."""
    with tempfile.TemporaryDirectory() as scratch:
        numeric_path = os.path.join(scratch, "song.numeric.json")
        readable_path = os.path.join(scratch, "song.json")
        with open(numeric_path, "w") as f:
            json.dump(song, f)
        subprocess.run([render_tool, "--convert", "readable", "--song", numeric_path, "-o", readable_path],
                       check=True)
        with open(readable_path) as f:
            text = f.read()
    names = {number: name for name, number in numbers.items()}
    # The converter calls pattern n "pattern<n>" (the empty pattern "silence").
    text = re.sub(r'"pattern(\d+)"', lambda m: json.dumps(names[int(m.group(1))]), text)
    header = ("// The program's song, written by tools/compose_song.py (edit the song there).\n"
              "// E minor at 230 BPM; rows are sixteenths, felt in half time: a 64-row position is two bars.\n")
    return header + text

if __name__ == "__main__":
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    parser = argparse.ArgumentParser(description="Writes songs/song.json, the program's song.")
    parser.add_argument("--render-tool", default=os.path.join(root, "build", "tonegraph-render"),
                        help="the tonegraph-render that converts the song to the readable form")
    parser.add_argument("--numeric", metavar="PATH",
                        help="also write the song in the numeric form to PATH "
                             "(tests/songs/song.numeric.json is that copy)")
    args = parser.parse_args()
    if not os.access(args.render_tool, os.X_OK):
        sys.exit("compose_song.py: %s not found: build it first (cmake --build build --target "
                 "tonegraph-render)" % args.render_tool)
    song = build_song()
    report(song)
    if args.numeric:
        with open(args.numeric, "w") as f:
            json.dump(song, f, indent=1)
            f.write("\n")
    text = readable_text(song, number_patterns(arrangement()), args.render_tool)
    with open(os.path.join(root, "songs", "song.json"), "w") as f:
        f.write(text)
