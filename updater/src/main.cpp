#include "updaterapp.h"

#include "velpatch/process_memory.h"

int main(int argc, char *argv[])
{
    velpatch::KeepLargeBlocksOutOfTheHeap();
    return runUpdater(argc, argv);
}
