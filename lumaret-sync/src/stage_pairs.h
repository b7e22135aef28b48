#pragma once
// Whether the staging workers stage two neighbouring entries side by side, their digests'
// rounds interleaved. By default that follows the processor (it pays only where it has the SHA
// instructions); tests force either way, so that both paths run on every processor.
#include <atomic>

namespace lumaret::detail {

enum class StagePairs { ByProcessor, Always, Never };

inline std::atomic<StagePairs> stage_pairs{StagePairs::ByProcessor};

}  // namespace lumaret::detail
