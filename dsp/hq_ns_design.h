// Noise-shaping filter design and the process-wide coefficient cache.
//
// Contract:
// - A filter of order N is N floats c[0..N-1]; the requantizer feeds back its
//   last N errors, newest first, so NTF(z) = 1 - sum c[k] z^-(k+1).
// - The cache (60 main filters, 12 transient filters) is built once per
//   process by ns_init_cache() and never changes afterwards. The build is a
//   once-only initialisation: any thread may call ns_init_cache() at any time;
//   a thread that arrives while another builds waits for it to finish.
// - Readers take no lock. Read g_ns_cache and the transient tables only after
//   ns_init_cache() returned on this thread, or after an acquire load of
//   g_ns_cache_initialized gave 1. The lookup functions below do that
//   themselves and are safe on any thread, the audio path included (after the
//   first build they only index the tables).
// - Returned coefficient pointers point into the cache: never freed, valid for
//   the life of the process.
// - ns_design_coeffs and ns_solve_dense are pure functions (no heap, no
//   globals) and may run on any thread.
#pragma once

#include <atomic>

inline constexpr int kNsMaxOrder = 25;
inline constexpr int kNsOrderCount = 10;   // main orders 7, 9, ..., 25
inline constexpr int kNsBitClasses = 2;    // 0: 16-bit words, 1: deeper
inline constexpr int kNsRateClasses = 3;   // 0: 44.1/48k, 1: 88.2/96k, 2: higher

// One designed filter.
struct NsCoeffCache {
    float coeff[kNsMaxOrder];  // entries beyond `order` are 0
    int order;
    int bd_idx;                // bit class it was designed for
    int sr_cat;                // rate class it was designed for
    float hf_peak_db;          // largest |NTF| in dB over pi*i/512, i = 1..511
    float notch_db;            // smallest |NTF| in dB over the same grid
    int valid;
};

// [order index][bit class][rate class]; order index i holds order 7 + 2*i.
extern NsCoeffCache g_ns_cache[kNsOrderCount][kNsBitClasses][kNsRateClasses];
// 1 once the main and the transient tables are complete (release store).
extern std::atomic<int> g_ns_cache_initialized;
// [bit class][rate class][coefficient]
extern float g_ns_transient_coeff_5th[kNsBitClasses][kNsRateClasses][5];
extern float g_ns_transient_coeff_7th[kNsBitClasses][kNsRateClasses][7];

// Rate class from a rate in Hz: < 48001 -> 0, < 96001 -> 1, else 2.
int ns_get_sr_cat(int sample_rate);
// Bit class from a word length: > 16 -> 1, else 0.
int ns_get_bd_idx(int bit_depth);
// Main-table order index for an engine's order setting: <= 5 -> 0,
// > 26 -> 9, else (ns_order - 7) / 2 truncated toward zero.
int ns_order_index(int ns_order);

// Designs one filter of order clamp(order, 1, 25) by weighted least squares
// for the bit and rate class of bit_depth and sample_rate. Writes exactly N
// coefficients to out_coeff and the NTF's peak and notch in dB (either figure
// pointer may be NULL). Falls back to c = (1, 0, ...) when the normal system
// is singular.
void ns_design_coeffs(int order, int bit_depth, int sample_rate, float* out_coeff,
                      float* out_peak_db, float* out_notch_db);

// Solves the normal equations of a predictor of order n (1..25) from the
// weighted autocorrelation r[0..n]: A[i][j] = r[|i-j|] (A[0][0] raised by
// one part in a million), b[i] = r[i+1]. Writes n single-precision
// coefficients; returns 1, or 0 after writing the fallback (1, 0, ..., 0).
int ns_fit_predictor(const double* r, int n, float* out_coeff);

// Solves the n x n system A x = b (A row-major) by Gaussian elimination with
// partial pivoting; A and b are overwritten. Returns 1, or 0 when a pivot
// magnitude is below 1e-18 (x is then unspecified).
int ns_solve_dense(double* A, double* b, double* x, int n);

// Builds the main table, then the transient tables, then sets
// g_ns_cache_initialized. Runs once per process; later calls return at once.
void ns_init_cache();
// Builds the two transient tables once per process.
void ns_init_transient_cache();

// Main filter for an engine's order setting, for the word length the engine
// requantizes from (the smaller of its target and source depths) and the
// rate of the data. Builds the cache first when needed. *out_order (may be
// NULL) receives the order to run.
const float* ns_lookup_main(int ns_order, int bit_depth, int sample_rate, int* out_order);
// Transient filter: order 7 when transient_ns_order > 5, else order 5.
// Builds the transient tables first when needed. *out_order (may be NULL)
// receives 5 or 7.
const float* ns_lookup_transient(int transient_ns_order, int bit_depth, int sample_rate,
                                 int* out_order);
