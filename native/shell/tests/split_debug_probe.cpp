// A small program whose debug information the build moves into a file of its own, as it does for the
// shipped program; check_split_debug.cmake reads the result.
namespace {
int sum_of_squares(int n) {
  int sum = 0;
  for (int i = 1; i <= n; ++i) sum += i * i;
  return sum;
}
}  // namespace

int main() { return sum_of_squares(3) == 14 ? 0 : 1; }
