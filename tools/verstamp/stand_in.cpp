// A program that does nothing but carry a version resource (1.0.0.1 as built). Tests copy it
// and stamp the copy with the version they need (verstamp --stamp, or
// platform::version::StampFile), where a real executable of that version would lie.
int main() { return 0; }
