// Asset imports that Vite resolves to the URL of the emitted file.
declare module '*?url' {
  const url: string;
  export default url;
}
declare module '*.png' {
  const url: string;
  export default url;
}
declare module '*.css';
// A module bundled as a worker script of its own; the import gives its URL.
declare module '*?worker&url' {
  const url: string;
  export default url;
}
