import type { CommandMap, CommandName } from './generated/commands';

/**
 * A command's arguments and answer, as its handler decodes and encodes them (from the generated file).
 */
export type ArgsOf<K extends CommandName> = CommandMap[K]['args'];
export type ResultOf<K extends CommandName> = CommandMap[K]['result'];

// The forms of a paged command's answer: the whole list, one page, and a search's matches where it has them.
type FormsOf<K extends CommandName> = CommandMap[K] extends { forms: infer F } ? F : never;
export type ListOf<K extends CommandName> = FormsOf<K> extends { list: infer L } ? L : never;
export type PageOf<K extends CommandName> = FormsOf<K> extends { page: infer P } ? P : never;
export type MatchesOf<K extends CommandName> = FormsOf<K> extends { matches: infer M } ? M : never;

/** The commands that answer one page when the call gives `page`. */
export type PagedCommand = { [K in CommandName]: CommandMap[K] extends { forms: object } ? K : never }[CommandName];

/** The paged commands that answer a search's matches, not the list, when the call gives `query`. */
export type SearchedCommand = {
  [K in CommandName]: CommandMap[K] extends { forms: { matches: unknown } } ? K : never;
}[CommandName];
