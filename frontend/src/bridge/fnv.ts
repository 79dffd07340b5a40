// Method ids: the 32-bit FNV-1a hash of the qualified name's UTF-8 bytes.
export const QUALIFIER = "main.App.";

export function fnv1a32(text: string): number {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

export function qualifiedName(method: string): string {
  return QUALIFIER + method;
}

export function methodId(method: string): number {
  return fnv1a32(qualifiedName(method));
}
