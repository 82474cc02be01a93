// Does nothing but link the standard streams, as every program built on
// CLI11 does: the floor under which no such tool can start.
#include <iostream>

int main() { return 0; }
