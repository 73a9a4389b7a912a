#pragma once

// The engine at a glance. Include this header, or only the part you need.
//
// Arrays and operations      Array.hpp, ArrayOps.hpp, DType.hpp
//   Array::fromInts / fromFloats / scalar / zeros, shape, toFloats / toInts, reshape, expandDims,
//   concatenate, slice, takeAlongAxis, putAlongAxis, argMax, max, logSumExp, softmax,
//   add / subtract / multiply / divide, allClose, arrayEqual, astype
// Memory                      Memory.hpp
//   memorySnapshot (active, cache, peak), setCacheLimit, cacheLimit, clearCache, resetPeakMemory
// Weights                     Safetensors.hpp, ModelConfig.hpp
//   SafetensorsFile (mmap), WeightStore (single or sharded folder), writeSafetensors, ModelConfig
// Models                      LanguageModel.hpp, ModelFactory.hpp
//   loadModel(folder), ArchitectureRegistry keyed by model_type, LanguageModel::forward, newCache
// Key-value caches            KVCache.hpp
//   GrowingKVCache (step 256), RotatingKVCache (window, keep, step), trim, offset, isTrimmable,
//   metaState, canTrimPromptCache, trimPromptCache
// Generation                  Sampling.hpp, Generation.hpp
//   Sampler (temperature, top-p, seed), RepetitionPenalty, LogitProcessor, TokenIterator
//   (prefill in steps), generate (per-token callback, cancellation, end-of-sequence ids)
// Threads                     ThreadPool.hpp
//   ThreadPool::shared, setSharedThreadCount

#include "LocalLM/Array.hpp"
#include "LocalLM/ArrayOps.hpp"
#include "LocalLM/Error.hpp"
#include "LocalLM/Generation.hpp"
#include "LocalLM/KVCache.hpp"
#include "LocalLM/LanguageModel.hpp"
#include "LocalLM/Memory.hpp"
#include "LocalLM/ModelConfig.hpp"
#include "LocalLM/ModelFactory.hpp"
#include "LocalLM/Safetensors.hpp"
#include "LocalLM/Sampling.hpp"
#include "LocalLM/ThreadPool.hpp"
