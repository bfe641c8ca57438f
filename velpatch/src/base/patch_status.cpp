/*
 * Names each PatchStatus by its enumerator, so a status can be logged as text beside its number.
 * The switch lists every enumerator and falls back to "Unknown" for anything else.
 */
#include "velpatch/patch_status.h"

namespace velpatch {

const char* PatchStatusName(PatchStatus status) {
  // The numbers have gaps (9 to 11, 22, 27), so a status built from one of them, or from any other
  // int, matches no case.
  switch (status) {
    case PatchStatus::Ok: return "Ok";
    case PatchStatus::GeneralError: return "GeneralError";
    case PatchStatus::PatchOpenFailed: return "PatchOpenFailed";
    case PatchStatus::OldOpenOrWriteFailed: return "OldOpenOrWriteFailed";
    case PatchStatus::BadMagic: return "BadMagic";
    case PatchStatus::BadVersion: return "BadVersion";
    case PatchStatus::BadHeader: return "BadHeader";
    case PatchStatus::ChecksumMismatch: return "ChecksumMismatch";
    case PatchStatus::BadTransformParameters: return "BadTransformParameters";
    case PatchStatus::StreamError: return "StreamError";
    case PatchStatus::StreamNotConsumed: return "StreamNotConsumed";
    case PatchStatus::ProgramReadFailed: return "ProgramReadFailed";
    case PatchStatus::NotRecognized: return "NotRecognized";
    case PatchStatus::DisassemblyFailed: return "DisassemblyFailed";
    case PatchStatus::AssemblyFailed: return "AssemblyFailed";
    case PatchStatus::TrimFailed: return "TrimFailed";
  }
  // Reached only by numbers outside the enumeration, for example 9 or 27.
  return "Unknown";
}

}  // namespace velpatch
