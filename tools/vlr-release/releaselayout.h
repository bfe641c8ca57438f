#pragma once

// Names the updater looks for in a release directory.
namespace vlrrelease {

// Product inis: the updater's own (read in the updater run) and the client's (client run).
constexpr char kUpdaterIni[] = "update_linux_amd64.ini";
constexpr char kClientIni[] = "vlr_client_linux_amd64.ini";
// Appended to a product ini's name: its packed form and its signature.
constexpr char kContainerSuffix[] = "._lzma2_";
constexpr char kSignatureSuffix[] = ".sig";
// The section that says what a product ini is: its version, its own name and when it was built.
// The updater refuses a product ini whose section names another version or file.
constexpr char kReleaseSection[] = "release";
constexpr char kReleaseVersionKey[] = "version";
constexpr char kReleaseNameKey[] = "name";
constexpr char kReleaseBuiltKey[] = "built";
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
