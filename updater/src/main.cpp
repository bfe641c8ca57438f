/*
 * Tunes the heap for patching first, then runs the updater.
 */
#include "updaterapp.h"

#include "velpatch/process_memory.h"

int main(int argc, char *argv[])
{
    velpatch::TuneHeapForPatching();
    return runUpdater(argc, argv);
}
