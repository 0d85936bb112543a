#include "arrow/compression.h"

#include <lz4frame.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <string>

#include "error.h"

namespace zx::arrow {
namespace {

// The caller names the buffer: "<codec> buffer <k> " + reason.
ModuleError damaged(const std::string& what) { return generic_failure(what); }

ModuleError size_mismatch(int64_t size, const std::string& found) {
  return damaged("does not decompress to its declared length (" + std::to_string(size) + " bytes declared, " + found +
                 ")");
}

// Contexts are reused per thread: creating one costs an allocation of tens of kilobytes.
struct Lz4Context {
  LZ4F_dctx* ctx = nullptr;
  Lz4Context() { (void)LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION); }
  ~Lz4Context() { LZ4F_freeDecompressionContext(ctx); }
};
struct ZstdContext {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~ZstdContext() { ZSTD_freeDCtx(ctx); }
};

Status lz4_frame(std::span<const uint8_t> src, uint8_t* out, int64_t size) {
  thread_local Lz4Context context;
  if (!context.ctx) return generic_failure("out of memory for an LZ4 decompression context");
  LZ4F_dctx* ctx = context.ctx;
  LZ4F_resetDecompressionContext(ctx);  // a failure of an earlier buffer may have left it mid-frame
  const uint8_t* in = src.data();
  size_t in_left = src.size();
  uint8_t* dst = out;
  size_t dst_left = static_cast<size_t>(size);
  size_t hint = 1;  // 0 once a frame has ended
  // Frames may follow each other; each call consumes input or produces output, or the data
  // hold more than `size` bytes.
  while (in_left > 0) {
    size_t dst_n = dst_left, src_n = in_left;
    hint = LZ4F_decompress(ctx, dst, &dst_n, in, &src_n, nullptr);
    if (LZ4F_isError(hint)) return damaged(std::string("is damaged (") + LZ4F_getErrorName(hint) + ")");
    in += src_n;
    in_left -= src_n;
    dst += dst_n;
    dst_left -= dst_n;
    if (src_n == 0 && dst_n == 0) return size_mismatch(size, "more found");
  }
  if (hint != 0) return damaged("ends inside a frame");
  if (dst_left != 0) return size_mismatch(size, (std::to_string(size - static_cast<int64_t>(dst_left)) + " found"));
  return {};
}

Status zstd(std::span<const uint8_t> src, uint8_t* out, int64_t size) {
  thread_local ZstdContext context;
  if (!context.ctx) return generic_failure("out of memory for a ZSTD decompression context");
  // One-shot decompression into the flat output: bounded by `size`, no window allocation.
  const size_t n = ZSTD_decompressDCtx(context.ctx, out, static_cast<size_t>(size), src.data(), src.size());
  if (ZSTD_isError(n)) {
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return size_mismatch(size, "more found");
    return damaged(std::string("is damaged (") + ZSTD_getErrorName(n) + ")");
  }
  if (n != static_cast<size_t>(size)) return size_mismatch(size, (std::to_string(n) + " found"));
  return {};
}

}  // namespace

const char* codec_name(Codec codec) { return codec == Codec::Lz4Frame ? "LZ4_FRAME" : "ZSTD"; }

Status decompress(Codec codec, std::span<const uint8_t> src, uint8_t* out, int64_t size) {
  // An empty buffer written as its prefix alone (a length of 0 and no data), as some writers do.
  if (src.empty()) return size == 0 ? Status{} : size_mismatch(size, "no data");
  uint8_t none;
  if (size == 0) out = &none;  // the libraries want a real address even for no output
  return codec == Codec::Lz4Frame ? lz4_frame(src, out, size) : zstd(src, out, size);
}

}  // namespace zx::arrow
