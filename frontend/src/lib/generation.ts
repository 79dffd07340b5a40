// A counter that makes late results recognisable: each start takes a number, and only the
// newest number may act when its work settles.
export class Generation {
  private value = 0;
  next(): number {
    this.value += 1;
    return this.value;
  }
  current(): number {
    return this.value;
  }
  isCurrent(n: number): boolean {
    return n === this.value;
  }
}
