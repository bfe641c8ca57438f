#pragma once

// Names the updater looks for in a release directory.
namespace vlrrelease {

// Product inis: the updater's own (read in the updater run) and the client's (client run).
constexpr char kUpdaterIni[] = "update_linux_amd64.ini";
constexpr char kClientIni[] = "vlr_client_linux_amd64.ini";
// Appended to a product ini's name: its packed form and its signature.
constexpr char kContainerSuffix[] = "._lzma2_";
constexpr char kSignatureSuffix[] = ".sig";
// A key ending in this is a patch line, in whatever section.
constexpr char kPatchSuffix[] = "_patch_";

// Sections with a meaning of their own; every other section lists files.
constexpr char kUpdaterSection[] = "update";
constexpr char kDefaultClientSection[] = "client";
constexpr char kDeleteSection[] = "delete";
constexpr char kPreInstallSection[] = "preinstall";
constexpr char kPostInstallSection[] = "postinstall";

// Codes of delete lines.
constexpr int kDeleteFile = 1;
constexpr int kDeleteDirectory = 2;

} // namespace vlrrelease
