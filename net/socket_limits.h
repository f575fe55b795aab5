#pragma once

// Each relayed connection holds two descriptors, so the program raises its
// soft open-files limit to the hard one at start-up.
void raiseOpenFileLimit();

// The top of the open-files limit is left to the rest of the process: the
// window's toolkit starts threads of its own (each with a wake-up
// descriptor) whenever it likes, and aborts the program when it cannot make
// one. Descriptors are numbered lowest first, so one numbered within the
// reserve means all below it are taken: the socket loops give such a
// descriptor back at once and carry on as when none was left (EMFILE).
constexpr int kReservedDescriptors = 32;

// True, with the descriptor closed and errno EMFILE, when `fd` lies in the
// reserve; false (and nothing done) otherwise, and for -1.
bool releasedFromReserve(int fd);
