// Modules of wa-sqlite that its own type declarations leave out.
declare module "@journeyapps/wa-sqlite/src/examples/MemoryAsyncVFS.js" {
  export const MemoryAsyncVFS: unknown;
}
declare module "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url" {
  const url: string;
  export default url;
}
declare module "@journeyapps/wa-sqlite/src/FacadeVFS.js" {
  /** wa-sqlite's base of a file system written in JavaScript: methods named j* with plain arguments. */
  export class FacadeVFS {
    constructor(name: string, module: unknown);
    readonly name: string;
    hasAsyncMethod(methodName: string): boolean;
    isReady(): Promise<boolean> | boolean;
  }
}
