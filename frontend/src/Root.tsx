/**
 * Top component of the page. The splash and `App` come with the
 * views (a later issue); for now it renders nothing.
 */
export function Root() {
  return null;
}
