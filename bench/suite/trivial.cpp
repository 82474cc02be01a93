// The cheapest program there is: what every spawn benchmark measures against.
int main() { return 0; }
