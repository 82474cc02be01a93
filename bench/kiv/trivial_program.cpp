// Does nothing: what starting any process costs.
int main() { return 0; }
