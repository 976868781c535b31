// Modules of wa-sqlite that its own type declarations leave out.
declare module "@journeyapps/wa-sqlite/src/examples/MemoryAsyncVFS.js" {
  export const MemoryAsyncVFS: unknown;
}
declare module "@journeyapps/wa-sqlite/dist/wa-sqlite-async.wasm?url" {
  const url: string;
  export default url;
}
