/*
 * Derives error-feedback filters by fitting a linear predictor to a weighted spectrum and serves
 * them from process-wide tables. A design samples the weight on a frequency grid, sums it into an
 * autocorrelation, solves the resulting normal equations in double precision, and measures the
 * response of the coefficients after rounding to float. The builders run that chain for each table
 * slot, and the lookups turn an order, word length and rate into slot indices. A lookup triggers
 * the build it needs before indexing, so callers need no separate setup.
 */
#include "dsp/hq_ns_design.h"

#include <cmath>
#include <utility>
#include <cstring>
#include <mutex>

NsCoeffCache g_ns_cache[kNsOrderCount][kNsBitClasses][kNsRateClasses];
std::atomic<int> g_ns_cache_initialized{0};
float g_ns_transient_coeff_5th[kNsBitClasses][kNsRateClasses][5];
float g_ns_transient_coeff_7th[kNsBitClasses][kNsRateClasses][7];

namespace {

constexpr int kGridPoints = 1024;      // design grid over the whole unit circle
constexpr int kCosTableSize = 2 * kGridPoints;
constexpr int kResponsePoints = 512;   // response figures at pi*i/512
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Bit depth and rate used to design each class.
constexpr int kClassBitDepth[kNsBitClasses] = {16, 24};
// One representative rate per class. A design uses the rate only to pick its class, so 48000 gets
// the same coefficients as 44100 and the band edges scale with it: 0.26 is 11466 Hz at 44100 but
// 12480 Hz at 48000.
constexpr int kClassRate[kNsRateClasses] = {44100, 88200, 176400};

// Edges of the pressed band and of the free band, as fractions of the rate.
constexpr double kLowEdge[kNsRateClasses] = {0.26, 0.28, 0.30};
constexpr double kHighEdge[kNsRateClasses] = {0.40, 0.42, 0.44};

// In-band depth: 16-bit words press the audible band deeper (-84 dB vs -72 dB).
constexpr double kDepthDeep = 0.00025118864315095795;   // 10^(-72/20)
constexpr double kDepth16 = 0.00006309573444801929;     // 10^(-84/20)

// Two separate flags, because the main build calls the transient build from inside its own
// call_once; sharing one flag would make that nested call wait on itself.
std::once_flag g_main_once;
std::once_flag g_transient_once;
std::atomic<int> g_transient_built{0};

// Every angle the design needs is a multiple of 2*pi/2048: the grid points
// (n + 0.5)/1024 times an integer lag, and the response points pi*i/512.
struct CosTable {
    double v[kCosTableSize];
    CosTable() {
        for (int i = 0; i < kCosTableSize; ++i) v[i] = std::cos(kTwoPi * i / kCosTableSize);
    }
    // idx must not be negative, since % would then give a negative subscript. Large values wrap by
    // whole turns.
    double cos_of(long long idx) const { return v[idx % kCosTableSize]; }
    double sin_of(long long idx) const {  // sin(x) = cos(x - pi/2)
        // Adding 1536 steps is the same as going back 512, a quarter turn: idx 512 reads v[0] = 1,
        // which is sin(pi/2).
        return v[(idx + 3LL * kCosTableSize / 4) % kCosTableSize];
    }
};

const CosTable& cos_table() {
    static const CosTable table;
    return table;
}

// Weight of the squared error at f: 1/d in the pressed band, 1 in the free band, with a raised
// cosine between them. The denominator runs from d at flo to d + 2a = 1 at fhi, so the ends join
// without a step. f spans 0 to 1, so the upper half of the circle also weighs 1.
double design_weight(double f, double flo, double fhi, double d) {
    if (f <= flo) return 1.0 / d;
    if (f >= fhi) return 1.0;
    const double a = (1.0 - d) / 2.0;
    const double hw = 1.0 / (fhi - flo);
    return 1.0 / (d + a * (1.0 - std::cos(M_PI * (f - flo) * hw)));
}

void response_figures(const float* c, int n, float* out_peak_db, float* out_notch_db) {
    const CosTable& t = cos_table();
    double peak = -1e300;
    double notch = 1e300;
    // Starts at 1 and stops at 511, leaving out DC and half the rate.
    for (int i = 1; i < kResponsePoints; ++i) {
        // omega = pi*i/512 = 2*pi*(2i)/2048
        double re = 1.0;
        double im = 0.0;
        for (int k = 0; k < n; ++k) {
            const long long idx = 2LL * i * (k + 1);
            re -= static_cast<double>(c[k]) * t.cos_of(idx);
            im += static_cast<double>(c[k]) * t.sin_of(idx);
        }
        // The 1e-12 keeps the logarithm finite at an exact zero, flooring the result at -240 dB.
        const double db = 20.0 * std::log10(std::sqrt(re * re + im * im) + 1e-12);
        if (db > peak) peak = db;
        if (db < notch) notch = db;
    }
    if (out_peak_db) *out_peak_db = static_cast<float>(peak);
    if (out_notch_db) *out_notch_db = static_cast<float>(notch);
}

void build_main_table() {
    for (int oi = 0; oi < kNsOrderCount; ++oi) {
        const int order = 7 + 2 * oi;
        for (int bd = 0; bd < kNsBitClasses; ++bd) {
            for (int sr = 0; sr < kNsRateClasses; ++sr) {
                NsCoeffCache& e = g_ns_cache[oi][bd][sr];
                // The design writes just `order` floats, so the tail of the array is cleared here.
                std::memset(e.coeff, 0, sizeof e.coeff);
                ns_design_coeffs(order, kClassBitDepth[bd], kClassRate[sr], e.coeff,
                                 &e.hf_peak_db, &e.notch_db);
                e.order = order;
                e.bd_idx = bd;
                e.sr_cat = sr;
                e.valid = 1;
            }
        }
    }
}

void build_transient_tables() {
    for (int bd = 0; bd < kNsBitClasses; ++bd) {
        for (int sr = 0; sr < kNsRateClasses; ++sr) {
            // The literal order must equal the length of the destination row, as the design writes
            // that many floats.
            ns_design_coeffs(5, kClassBitDepth[bd], kClassRate[sr],
                             g_ns_transient_coeff_5th[bd][sr], nullptr, nullptr);
            ns_design_coeffs(7, kClassBitDepth[bd], kClassRate[sr],
                             g_ns_transient_coeff_7th[bd][sr], nullptr, nullptr);
        }
    }
}

}  // namespace

int ns_get_sr_cat(int sample_rate) {
    // The limits sit one above 48000 and 96000 so that those rates stay in the lower class. Zero
    // and negative rates land in class 0.
    if (sample_rate < 48001) return 0;
    if (sample_rate < 96001) return 1;
    return 2;
}

int ns_get_bd_idx(int bit_depth) { return bit_depth > 16 ? 1 : 0; }

// Even settings round down to the next odd order: 12 gives (12 - 7) / 2 = 2, which holds order 11.
// The two guards keep the index in range, as 5 would give -1 and 27 would give 10.
int ns_order_index(int ns_order) {
    if (ns_order <= 5) return 0;
    if (ns_order > 26) return kNsOrderCount - 1;
    return (ns_order - 7) / 2;  // 6 -> 0 because C++ division truncates toward zero
}

int ns_solve_dense(double* A, double* b, double* x, int n) {
    if (!A || !b || !x || n < 1) return 0;
    for (int col = 0; col < n; ++col) {
        int piv = col;
        double best = std::fabs(A[col * n + col]);
        for (int r = col + 1; r < n; ++r) {
            const double m = std::fabs(A[r * n + col]);
            if (m > best) {  // ties keep the earlier row
                best = m;
                piv = r;
            }
        }
        // Written so that a NaN pivot is rejected too.
        if (!(best >= 1e-18)) return 0;
        if (piv != col) {
            // Row and right-hand side must move together, or b would belong to another equation.
            for (int c = 0; c < n; ++c) std::swap(A[piv * n + c], A[col * n + c]);
            std::swap(b[piv], b[col]);
        }
        for (int r = col + 1; r < n; ++r) {
            const double f = A[r * n + col] / A[col * n + col];
            if (f == 0.0) continue;
            for (int c = col; c < n; ++c) A[r * n + c] -= f * A[col * n + c];
            b[r] -= f * b[col];
        }
    }
    // Back substitution from the last row up, so each x[c] it reads is already solved. With A =
    // {2, 1, 1, 2} and b = {1, 0.5}, elimination leaves row 1 as {0, 1.5} with b[1] = 0, giving
    // x[1] = 0 and x[0] = 0.5.
    for (int i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int c = i + 1; c < n; ++c) s -= A[i * n + c] * x[c];
        x[i] = s / A[i * n + i];
    }
    return 1;
}

int ns_fit_predictor(const double* r, int n, float* out_coeff) {
    if (!out_coeff || n < 1) return 0;
    // Must precede the filling of the fixed-size arrays below. r needs n + 1 readable values,
    // because b reaches r[n].
    if (n > kNsMaxOrder) n = kNsMaxOrder;
    double A[kNsMaxOrder * kNsMaxOrder];
    double b[kNsMaxOrder];
    double x[kNsMaxOrder];
    int ok = 0;
    if (r) {
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) A[i * n + j] = r[i > j ? i - j : j - i];
            b[i] = r[i + 1];
        }
        A[0] *= 1.000001;
        ok = ns_solve_dense(A, b, x, n);
    }
    for (int k = 0; k < n; ++k) {
        // x is read only after a successful solve. The fallback is also written for a null r, and
        // amounts to the first-order shaper 1 - z^-1.
        out_coeff[k] = ok ? static_cast<float>(x[k]) : (k == 0 ? 1.0f : 0.0f);
    }
    return ok;
}

void ns_design_coeffs(int order, int bit_depth, int sample_rate, float* out_coeff,
                      float* out_peak_db, float* out_notch_db) {
    if (!out_coeff) return;
    const int n = order < 1 ? 1 : (order > kNsMaxOrder ? kNsMaxOrder : order);
    const int sr = ns_get_sr_cat(sample_rate);
    const double flo = kLowEdge[sr];
    const double fhi = kHighEdge[sr];
    const double d = bit_depth > 16 ? kDepthDeep : kDepth16;
    const CosTable& t = cos_table();

    // Weighted autocorrelation over the whole unit circle.
    double r[kNsMaxOrder + 1] = {};
    for (int g = 0; g < kGridPoints; ++g) {
        const double f = (g + 0.5) / kGridPoints;
        const double w = design_weight(f, flo, fhi, d);
        // 2*pi*k*(g + 0.5)/1024 = 2*pi*k*(2g + 1)/2048
        const long long step = 2LL * g + 1;
        // The index stays an exact integer, at most 2047 * 25, so no angle error builds up with
        // the lag.
        for (int k = 0; k <= n; ++k) r[k] += w * t.cos_of(step * k);
    }
    // Scales both sides of the normal equations alike, leaving the solution unchanged; only the
    // solver's absolute pivot threshold sees the difference.
    for (int k = 0; k <= n; ++k) r[k] /= kGridPoints;

    // The result can be ignored because usable coefficients are written either way.
    ns_fit_predictor(r, n, out_coeff);
    response_figures(out_coeff, n, out_peak_db, out_notch_db);
}

void ns_init_transient_cache() {
    // The acquire load pairs with the release store below, so a thread that sees 1 also sees the
    // finished tables and skips call_once.
    if (g_transient_built.load(std::memory_order_acquire)) return;
    std::call_once(g_transient_once, [] {
        build_transient_tables();
        g_transient_built.store(1, std::memory_order_release);
    });
}

void ns_init_cache() {
    if (g_ns_cache_initialized.load(std::memory_order_acquire)) return;
    std::call_once(g_main_once, [] {
        build_main_table();
        // Has to come before the store, since the flag vouches for both sets of tables.
        ns_init_transient_cache();
        g_ns_cache_initialized.store(1, std::memory_order_release);
    });
}

const float* ns_lookup_main(int ns_order, int bit_depth, int sample_rate, int* out_order) {
    ns_init_cache();
    const NsCoeffCache& e =
        g_ns_cache[ns_order_index(ns_order)][ns_get_bd_idx(bit_depth)][ns_get_sr_cat(sample_rate)];
    // Can differ from the requested order, so the caller must take its filter length from here.
    if (out_order) *out_order = e.order;
    return e.coeff;
}

const float* ns_lookup_transient(int transient_ns_order, int bit_depth, int sample_rate,
                                 int* out_order) {
    ns_init_transient_cache();
    const int bd = ns_get_bd_idx(bit_depth);
    const int sr = ns_get_sr_cat(sample_rate);
    if (transient_ns_order > 5) {
        if (out_order) *out_order = 7;
        // Rows are packed with no zero padding, unlike the main entries; reading past the reported
        // order runs into the next rate class.
        return g_ns_transient_coeff_7th[bd][sr];
    }
    if (out_order) *out_order = 5;
    return g_ns_transient_coeff_5th[bd][sr];
}
