#include "dsp/Fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace tonegraph {
namespace {

using Complex = std::complex<double>;

// e^(sign 2 pi i t / n) in long double, with t reduced modulo n first so that the angle is exact.
std::complex<long double> rootOfUnity(long long t, int n, int sign) {
    const long double angle = 2.0L * std::numbers::pi_v<long double> * static_cast<long double>(t % n) / n;
    return {std::cos(angle), sign * std::sin(angle)};
}

// Direct DFT of one output bin: sum over j of x[j] e^(sign 2 pi i j k / n).
Complex directBin(const std::vector<Complex>& x, int k, int sign) {
    const int n = static_cast<int>(x.size());
    std::complex<long double> sum = 0;
    for (int j = 0; j < n; ++j) {
        sum += std::complex<long double>(x[j].real(), x[j].imag()) * rootOfUnity(1LL * j * k, n, sign);
    }
    return {static_cast<double>(sum.real()), static_cast<double>(sum.imag())};
}

// Direct real inverse transform of one sample: the Hermitian sum written out as cosines and sines.
double directRealSample(const std::vector<Complex>& half, int j) {
    const int n = 2 * (static_cast<int>(half.size()) - 1);
    const int m = n / 2;
    long double sum = half[0].real() + half[m].real() * (j % 2 == 0 ? 1.0L : -1.0L);
    for (int k = 1; k < m; ++k) {
        const std::complex<long double> w = rootOfUnity(1LL * j * k, n, 1);
        sum += 2.0L * (half[k].real() * w.real() - half[k].imag() * w.imag());
    }
    return static_cast<double>(sum);
}

std::vector<Complex> randomComplex(int n, std::mt19937& random) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<Complex> x(n);
    for (Complex& v : x) {
        v = {uniform(random), uniform(random)};
    }
    return x;
}

// The output bins to check: all of them for short transforms, a random sample for long ones.
std::vector<int> binsToCheck(int n, std::mt19937& random) {
    std::vector<int> bins;
    if (n <= 256) {
        for (int k = 0; k < n; ++k) {
            bins.push_back(k);
        }
        return bins;
    }
    std::uniform_int_distribution<int> pick(0, n - 1);
    bins = {0, 1, n / 2 - 1, n / 2, n / 2 + 1, n - 1};
    for (int i = 0; i < 10; ++i) {
        bins.push_back(pick(random));
    }
    return bins;
}

TEST(Fft, ComplexTransformMatchesDirectDftAtEveryLength) {
    prepareFft();
    std::mt19937 random(11);
    for (int n = 1; n <= kFftMaxLength; n *= 2) {
        for (FftDirection direction : {FftDirection::Forward, FftDirection::Inverse}) {
            const int sign = direction == FftDirection::Forward ? -1 : 1;
            const std::vector<Complex> input = randomComplex(n, random);
            std::vector<Complex> output = input;
            fftComplex(output.data(), n, direction);
            // Random inputs of magnitude <= sqrt(2) give bins of typical size sqrt(n); the error of a
            // double-precision radix-2 transform grows like log2(n) eps sqrt(n).
            const double tolerance = 1e-13 * std::sqrt(static_cast<double>(n)) * (1 + std::log2(n));
            for (int k : binsToCheck(n, random)) {
                const Complex expected = directBin(input, k, sign);
                EXPECT_LT(std::abs(output[k] - expected), tolerance) << "n " << n << " bin " << k;
            }
        }
    }
}

TEST(Fft, ComplexTransformOfEveryUnitInputIsARootOfUnityColumn) {
    // Exhaustive over the input basis for short lengths: an impulse at j must give e^(-2 pi i j k / n).
    for (int n = 2; n <= 64; n *= 2) {
        for (int j = 0; j < n; ++j) {
            std::vector<Complex> x(n, 0.0);
            x[j] = 1.0;
            fftComplex(x.data(), n, FftDirection::Forward);
            for (int k = 0; k < n; ++k) {
                const std::complex<long double> w = rootOfUnity(1LL * j * k, n, -1);
                EXPECT_NEAR(x[k].real(), static_cast<double>(w.real()), 1e-14) << n << " " << j << " " << k;
                EXPECT_NEAR(x[k].imag(), static_cast<double>(w.imag()), 1e-14) << n << " " << j << " " << k;
            }
        }
    }
}

TEST(Fft, ForwardThenInverseRestoresTheInputTimesLength) {
    std::mt19937 random(5);
    for (int n : {8, 1024, 65536}) {
        const std::vector<Complex> input = randomComplex(n, random);
        std::vector<Complex> x = input;
        fftComplex(x.data(), n, FftDirection::Forward);
        fftComplex(x.data(), n, FftDirection::Inverse);
        double worst = 0;
        for (int j = 0; j < n; ++j) {
            worst = std::max(worst, std::abs(x[j] / static_cast<double>(n) - input[j]));
        }
        EXPECT_LT(worst, 1e-14) << n;
    }
}

TEST(Fft, RealInverseMatchesDirectSumAtEveryLength) {
    std::mt19937 random(23);
    for (int n = 2; n <= kFftMaxLength; n *= 2) {
        std::vector<Complex> half = randomComplex(n / 2 + 1, random);
        std::vector<Complex> work = half;
        std::vector<float> out(n);
        fftInverseReal(work.data(), out.data(), n);
        // Output samples have a typical size of sqrt(2n); the result is rounded to float.
        const double scale = std::sqrt(2.0 * n);
        for (int j : binsToCheck(n, random)) {
            const double expected = directRealSample(half, j);
            EXPECT_NEAR(out[j], expected, 4e-7 * std::max(std::abs(expected), scale))
                << "n " << n << " j " << j;
        }
    }
}

TEST(Fft, RealInverseOfEveryUnitBinIsACosineOrSine) {
    // Exhaustive over the inputs for short lengths: the real part of bin k alone gives
    // 2 cos(2 pi j k / n) (once for direct current and Nyquist), its imaginary part -2 sin(2 pi j k / n);
    // the imaginary parts of direct current and Nyquist are ignored.
    for (int n = 2; n <= 64; n *= 2) {
        const int m = n / 2;
        for (int k = 0; k <= m; ++k) {
            for (int part = 0; part < 2; ++part) {
                std::vector<Complex> half(m + 1, 0.0);
                half[k] = part == 0 ? Complex(1.0, 0.0) : Complex(0.0, 1.0);
                std::vector<float> out(n);
                fftInverseReal(half.data(), out.data(), n);
                const bool edge = k == 0 || k == m;
                for (int j = 0; j < n; ++j) {
                    const std::complex<long double> w = rootOfUnity(1LL * j * k, n, 1);
                    const double expected = part == 0 ? (edge ? 1.0 : 2.0) * static_cast<double>(w.real())
                                                      : (edge ? 0.0 : -2.0 * static_cast<double>(w.imag()));
                    EXPECT_NEAR(out[j], expected, 1e-6)
                        << "n " << n << " bin " << k << " part " << part << " j " << j;
                }
            }
        }
    }
}

TEST(Fft, RealInverseKeepsEnergy) {
    // Parseval over the whole output of the longest transform.
    std::mt19937 random(3);
    const int n = kFftMaxLength;
    std::vector<Complex> half = randomComplex(n / 2 + 1, random);
    half[0] = half[0].real();
    half[n / 2] = half[n / 2].real();
    long double spectrumEnergy = half[0].real() * half[0].real() + half[n / 2].real() * half[n / 2].real();
    for (int k = 1; k < n / 2; ++k) {
        spectrumEnergy += 2.0L * std::norm(half[k]);
    }
    std::vector<float> out(n);
    fftInverseReal(half.data(), out.data(), n);
    long double signalEnergy = 0;
    for (float v : out) {
        signalEnergy += static_cast<long double>(v) * v;
    }
    EXPECT_NEAR(static_cast<double>(signalEnergy / (n * spectrumEnergy)), 1.0, 1e-6);
}

} // namespace
} // namespace tonegraph
