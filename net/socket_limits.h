#pragma once

// Each relayed connection holds two descriptors, so the program raises its
// soft open-files limit to the hard one at start-up.
void raiseOpenFileLimit();
