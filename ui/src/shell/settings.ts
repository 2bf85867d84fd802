/** Addresses of the maker's web site that the interface opens in the system browser. */
export const WEB_SITE = 'https://talmerin.com';
export const DOWNLOADS_PAGE = `${WEB_SITE}/downloads/kalvoro`;
export const ACCOUNT_KEYS_PAGE = `${WEB_SITE}/account/keys`;
export const ORGANIZATIONS_PAGE = `${WEB_SITE}/organizations`;
